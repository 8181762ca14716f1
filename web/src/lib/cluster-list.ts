// The cluster list's search and sort, done in the page over every cluster:
// search by name, description and host; sort by id, name, host count or the
// time of the last change.

import type { Cluster } from '../api/types';
import { timeValue } from './diagnosis';
import { compareText } from './graph';

export type ClusterSortKey = 'id' | 'name' | 'hosts' | 'updated';
export type SortDir = 'asc' | 'desc';

export const CLUSTER_SORT_KEYS: readonly ClusterSortKey[] = ['id', 'name', 'hosts', 'updated'];

export interface ListState {
  /** The search text as typed. */
  q: string;
  /** Unset: the server's order (by id), paged by the server. */
  sort?: ClusterSortKey;
  dir: SortDir;
}

export function listStateFromQuery(query: URLSearchParams): ListState {
  const sort = query.get('sort');
  const state: ListState = { q: query.get('q') ?? '', dir: query.get('dir') === 'desc' ? 'desc' : 'asc' };
  if (sort && (CLUSTER_SORT_KEYS as readonly string[]).includes(sort)) state.sort = sort as ClusterSortKey;
  return state;
}

/** Whether the list needs every cluster (a search or a sort of its own). */
export function needsAll(state: ListState): boolean {
  return state.q.trim() !== '' || state.sort !== undefined;
}

/** Clusters matching every blank-separated word of the query in name, description or a host (case ignored). */
export function filterClusters(clusters: readonly Cluster[], query: string): Cluster[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...clusters];
  return clusters.filter((c) => {
    const hay = `${c.name}\n${c.description}\n${(c.hosts ?? []).join('\n')}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function sortClusters(clusters: readonly Cluster[], key: ClusterSortKey, dir: SortDir): Cluster[] {
  const sign = dir === 'asc' ? 1 : -1;
  const value = (c: Cluster): number => (key === 'hosts' ? (c.hosts ?? []).length : key === 'updated' ? (timeValue(c.updated_at) ?? 0) : c.id);
  return [...clusters].sort((a, b) => {
    const primary = key === 'name' ? compareText(a.name, b.name) : value(a) - value(b);
    // Ties keep id order either way.
    return sign * primary || a.id - b.id;
  });
}
