import { describe, expect, it } from 'vitest';
import { createTimeMs, formatAge, formatSpan } from './format';

describe('formatAge', () => {
  const now = Date.UTC(2025, 2, 14, 12, 0, 0);
  it.each([
    [now, 'just now'],
    [now - 9_000, 'just now'],
    [now - 45_000, '45 s ago'],
    [now - 12 * 60_000 - 5_000, '12 min ago'],
    [now - 3 * 3_600_000 - 59 * 60_000, '3 h ago'],
    [now - 47 * 3_600_000, '47 h ago'],
    [now - 5 * 86_400_000, '5 days ago'],
    [now - 86_400_000 * 2, '2 days ago'],
    [now + 10 * 60_000, 'in 10 min'],
    [now + 30_000, 'just now'],
  ])('%i', (ms, text) => {
    expect(formatAge(ms, now)).toBe(text);
  });

  it('spans a single day as one day', () => {
    expect(formatSpan(48 * 3_600_000)).toBe('2 days');
    expect(formatSpan(-5)).toBe('0 s');
  });
});

describe('createTimeMs', () => {
  it.each([
    [1_741_946_813_000, 1_741_946_813_000],
    [1_741_946_813, 1_741_946_813_000],
    [12345, undefined],
    [0, undefined],
    [null, undefined],
    [Number.NaN, undefined],
  ])('%s', (value, ms) => {
    expect(createTimeMs(value)).toBe(ms);
  });
});
