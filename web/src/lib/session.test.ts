import { describe, expect, it } from 'vitest';
import { mayChange, returnPath, sessionLabel } from './session';

describe('session', () => {
  it.each([
    ['logins off', { auth: false } as const, true],
    ['no session known', null, true],
    ['admin', { auth: true, name: 'ann', role: 'admin' } as const, true],
    ['viewer', { auth: true, name: 'vic', role: 'viewer' } as const, false],
    ['an unknown role', { auth: true, name: 'x', role: 'auditor' } as const, false],
  ])('%s may change clusters: %s', (_what, session, want) => {
    expect(mayChange(session)).toBe(want);
  });

  it('labels the user with the role, nothing with logins off', () => {
    expect(sessionLabel({ auth: true, name: 'alice', role: 'viewer' })).toBe('alice (viewer)');
    expect(sessionLabel({ auth: false })).toBe('');
  });

  it.each([
    ['/clusters/3/topology?view=hosts#x', '/clusters/3/topology?view=hosts#x'],
    ['/diagnosis/abc', '/diagnosis/abc'],
    ['//evil.example/x', '/clusters'],
    ['/\\evil.example', '/clusters'],
    ['https://evil.example/', '/clusters'],
    ['/api/clusters', '/clusters'],
    ['/workflows/x', '/clusters'],
    ['', '/clusters'],
    [null, '/clusters'],
  ])('returns to %s as %s', (candidate, want) => {
    expect(returnPath(candidate)).toBe(want);
  });
});
