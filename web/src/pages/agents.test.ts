import { describe, expect, it } from 'vitest';
import { loadText, systemText } from './agents';

describe('agents page', () => {
  it.each([
    ['linux', 'amd64', 'linux/amd64'],
    ['linux', '', 'linux'],
    ['', '', '—'],
  ])('shows the system of %s %s as %s', (os, arch, want) => {
    expect(systemText({ os, arch })).toBe(want);
  });

  it.each([
    [125, '1.25'],
    [0, '0.00'],
    [null, '—'],
  ])('shows the heartbeat load %s as %s', (load, want) => {
    expect(loadText(load)).toBe(want);
  });
});
