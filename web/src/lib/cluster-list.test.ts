import { describe, expect, it } from 'vitest';
import type { Cluster } from '../api/types';
import { filterClusters, listStateFromQuery, needsAll, sortClusters } from './cluster-list';

const cluster = (id: number, name: string, hosts: string[], updated: string, description = ''): Cluster => ({
  id,
  name,
  description,
  hosts,
  rules: {},
  created_at: updated,
  updated_at: updated,
});

const list = [
  cluster(1, 'checkout', ['10.0.0.1', '10.0.0.2'], '2025-03-14T09:00:00Z', 'payment path'),
  cluster(2, 'Billing', ['10.0.1.1'], '2025-03-15T09:00:00Z'),
  cluster(3, 'search-2', [], '2025-03-13T09:00:00Z'),
  cluster(4, 'search-10', ['10.0.0.2', '10.0.2.9', '10.0.2.10'], '2025-03-15T09:00:00Z'),
];
const ids = (cs: Cluster[]) => cs.map((c) => c.id);

describe('filterClusters', () => {
  it.each([
    ['', [1, 2, 3, 4]],
    ['search', [3, 4]],
    ['BILL', [2]],
    ['10.0.0.2', [1, 4]],
    ['payment', [1]],
    ['search 10.0.2.9', [4]],
    ['nothing', []],
  ])('%j', (q, expected) => {
    expect(ids(filterClusters(list, q))).toEqual(expected);
  });
});

describe('sortClusters', () => {
  it.each([
    ['id', 'desc', [4, 3, 2, 1]],
    ['name', 'asc', [2, 1, 3, 4]],
    ['name', 'desc', [4, 3, 1, 2]],
    ['hosts', 'asc', [3, 2, 1, 4]],
    // Equal times keep id order.
    ['updated', 'desc', [2, 4, 1, 3]],
  ] as const)('%s %s', (key, dir, expected) => {
    expect(ids(sortClusters(list, key, dir))).toEqual(expected);
  });
});

describe('listStateFromQuery', () => {
  it.each([
    ['', { q: '', dir: 'asc' }, false],
    ['q=web', { q: 'web', dir: 'asc' }, true],
    ['sort=name&dir=desc', { q: '', sort: 'name', dir: 'desc' }, true],
    ['sort=evil&dir=up', { q: '', dir: 'asc' }, false],
  ])('%s', (query, state, all) => {
    const s = listStateFromQuery(new URLSearchParams(query));
    expect(s).toEqual(state);
    expect(needsAll(s)).toBe(all);
  });
});
