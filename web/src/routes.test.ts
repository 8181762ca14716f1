import { describe, expect, it } from 'vitest';
import { matchRoute, paths } from './routes';

describe('matchRoute', () => {
  it.each([
    ['/', 'clusters', {}, '/clusters'],
    ['/clusters', 'clusters', {}, undefined],
    ['/clusters/', 'clusters', {}, '/clusters'],
    ['/clusters/new', 'cluster-new', {}, undefined],
    ['/clusters/12/edit', 'cluster-edit', { id: '12' }, undefined],
    ['/clusters/12/topology', 'topology', { id: '12' }, undefined],
    ['/clusters/12', 'topology', { id: '12' }, '/clusters/12/topology'],
    ['/agents', 'agents', {}, undefined],
    ['/diagnosis', 'diagnosis', {}, undefined],
    ['/diagnosis/3f2a-11', 'diagnosis-run', { uuid: '3f2a-11' }, undefined],
    ['/diagnosis/a%20b%3Fc', 'diagnosis-run', { uuid: 'a b?c' }, undefined],
    ['/diagnosis/%E0%A4%A', 'not-found', {}, undefined],
    ['/clusters/abc/topology', 'not-found', {}, undefined],
    ['/clusters/12345678901/topology', 'not-found', {}, undefined],
    ['/dashboard/view', 'not-found', {}, undefined],
  ])('%s', (path, name, params, redirect) => {
    const m = matchRoute(path);
    expect(m.name).toBe(name);
    expect(m.params).toEqual(params);
    expect(m.redirect).toBe(redirect);
  });

  it('builds paths that match back', () => {
    expect(matchRoute(paths.diagnosisRun('x/y z')).params).toEqual({ uuid: 'x/y z' });
    expect(matchRoute(paths.topology(5)).name).toBe('topology');
    expect(matchRoute(paths.clusterEdit(5)).name).toBe('cluster-edit');
  });
});
