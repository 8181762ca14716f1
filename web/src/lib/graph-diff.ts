// What changed between two answers of the same cluster: processes and
// connections that appeared or disappeared. The graph with the changes merges
// the vanished ones back in, marked, so that either renderer can show both.

import type { GraphEdge, GraphModel, GraphNode } from './graph';

export type Change = 'added' | 'removed';

export interface GraphChanges {
  addedProcesses: GraphNode[];
  removedProcesses: GraphNode[];
  addedEdges: GraphEdge[];
  removedEdges: GraphEdge[];
}

/** The two ends of an edge, in either direction. */
export function pairKey(e: GraphEdge): string {
  return e.source <= e.target ? `${e.source}\u0000${e.target}` : `${e.target}\u0000${e.source}`;
}

export function changeCount(c: GraphChanges): { added: number; removed: number } {
  return { added: c.addedProcesses.length + c.addedEdges.length, removed: c.removedProcesses.length + c.removedEdges.length };
}

export function diffGraphs(previous: GraphModel, next: GraphModel): GraphChanges {
  const before = new Set(previous.processes.map((p) => p.id));
  const after = new Set(next.processes.map((p) => p.id));
  const edgesBefore = new Set(previous.edges.map(pairKey));
  const edgesAfter = new Set(next.edges.map(pairKey));
  return {
    addedProcesses: next.processes.filter((p) => !before.has(p.id)),
    removedProcesses: previous.processes.filter((p) => !after.has(p.id)),
    addedEdges: next.edges.filter((e) => !edgesBefore.has(pairKey(e))),
    removedEdges: previous.edges.filter((e) => !edgesAfter.has(pairKey(e))),
  };
}

/**
 * The new graph with its changes marked and the vanished processes and
 * connections put back (marked "removed"); a host or address that vanished
 * with them comes back too.
 */
export function withChanges(next: GraphModel, previous: GraphModel, changes: GraphChanges): GraphModel {
  const added = new Set(changes.addedProcesses.map((p) => p.id));
  const addedEdges = new Set(changes.addedEdges.map(pairKey));
  const mark = <T extends GraphNode | GraphEdge>(x: T, change: Change | undefined): T => (change ? { ...x, change } : x);
  const hosts = [...next.hosts];
  const bare = [...next.bare];
  const present = new Set([...hosts, ...bare, ...next.processes].map((n) => n.id));
  for (const n of [...previous.hosts, ...previous.bare]) {
    if (present.has(n.id)) continue;
    (n.kind === 'host' ? hosts : bare).push(mark(n, 'removed'));
    present.add(n.id);
  }
  const processes = next.processes.map((p) => mark(p, added.has(p.id) ? 'added' : undefined));
  for (const p of changes.removedProcesses) {
    processes.push(mark(p, 'removed'));
    present.add(p.id);
  }
  const edges = next.edges.map((e) => mark(e, addedEdges.has(pairKey(e)) ? 'added' : undefined));
  for (const e of changes.removedEdges) {
    if (present.has(e.source) && present.has(e.target)) edges.push(mark(e, 'removed'));
  }
  return { ...next, hosts, bare, processes, edges };
}
