// Views of a topology by level, computed from the full graph: a host map (one
// node per host, one edge per host pair, addresses outside the cluster gathered
// per /24), hosts expanded in place into their processes, processes grouped by
// name across hosts, and processes without any connection left out of large
// views with a count of what was left out.
//
// Every view is again a GraphModel, so either renderer draws it unchanged:
// a collapsed host or a name group is a group node without children.

import { bareElementId, compareText, type EdgeKind, type GraphEdge, type GraphModel, type GraphNode } from './graph';

export type ViewLevel = 'hosts' | 'processes' | 'names';

export const VIEW_LEVELS: ReadonlyArray<{ level: ViewLevel; text: string }> = [
  { level: 'hosts', text: 'Host map' },
  { level: 'processes', text: 'Processes' },
  { level: 'names', text: 'By name' },
];

/** More hosts than this and the page opens on the host map. */
export const HOST_MAP_FROM = 6;
/** More nodes than this in a view and processes without connections are hidden (unless asked for). */
export const IDLE_HIDDEN_FROM = 300;

export interface LevelOptions {
  level: ViewLevel;
  /** Host element ids shown with their processes on the host map. */
  expanded: ReadonlySet<string>;
  /** Idle processes: undefined hides them when the view is large, true shows, false hides. */
  showIdle?: boolean;
  /** The hosts listed in the cluster; other addresses are "outside". Unset: every bare address is kept. */
  listedHosts?: readonly string[];
}

export interface LevelView {
  model: GraphModel;
  /** Processes left out for having no connection. */
  hiddenIdle: number;
  /** Whether idle processes are hidden in this view. */
  idleHidden: boolean;
  /** Drawn element id of each process of the full graph (itself, its host or its name group). */
  shownAs: Map<string, string>;
}

export const nameGroupId = (name: string): string => `n:${name}`;
export const outsideId = (group: string): string => `o:${group}`;

/** The view level for a cluster of this many hosts when none was asked for. */
export function defaultLevel(hosts: number): ViewLevel {
  return hosts > HOST_MAP_FROM ? 'hosts' : 'processes';
}

export function parseLevel(text: string | null): ViewLevel | undefined {
  return text === 'hosts' || text === 'processes' || text === 'names' ? text : undefined;
}

/** "10.1.2.0/24" for an IPv4 address; the address itself otherwise. */
export function outsideGroup(address: string): string {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.\d{1,3}$/.exec(address);
  return m ? `${m[1]}.${m[2]}.${m[3]}.0/24` : address;
}

/** Processes with at least one connection (to anything, in either direction). */
function connected(model: GraphModel): Set<string> {
  const out = new Set<string>();
  for (const e of model.edges) {
    out.add(e.source);
    out.add(e.target);
  }
  return out;
}

interface EdgeSum {
  source: string;
  target: string;
  kind: EdgeKind;
  count: number;
  reverseCount: number;
}

/** Adds a socket count to the edge between two drawn elements, both directions merged. */
function addEdge(sums: Map<string, EdgeSum>, source: string, target: string, kind: EdgeKind, count: number, reverse: number): void {
  // Connections inside one group (a collapsed host, a name) are not drawn as loops.
  if (source === target && !source.startsWith('p:')) return;
  // One edge per unordered pair; counts keep their direction.
  const forward = source <= target;
  const a = forward ? source : target;
  const b = forward ? target : source;
  const key = `${a}\u0000${b}`;
  let sum = sums.get(key);
  if (!sum) {
    sum = { source: a, target: b, kind, count: 0, reverseCount: 0 };
    sums.set(key, sum);
  }
  if (forward) {
    sum.count += count;
    sum.reverseCount += reverse;
  } else {
    sum.count += reverse;
    sum.reverseCount += count;
  }
  if (kind === 'process') sum.kind = 'process';
}

function edgesFrom(sums: Map<string, EdgeSum>): GraphEdge[] {
  const edges: GraphEdge[] = [];
  for (const s of sums.values()) {
    // An edge that only runs target -> source is turned round, so that counts read "from source".
    const turned = s.count === 0 && s.reverseCount > 0;
    const source = turned ? s.target : s.source;
    const target = turned ? s.source : s.target;
    const count = turned ? s.reverseCount : s.count;
    const reverseCount = turned ? 0 : s.reverseCount;
    const edge: GraphEdge = { id: reverseCount > 0 ? `e:${source}<>${target}` : `e:${source}>${target}`, source, target, kind: s.kind, count, reverseCount };
    if (!source.startsWith('p:') || !target.startsWith('p:')) edge.grouped = true;
    edges.push(edge);
  }
  return edges;
}

/**
 * The graph of one view. `processes` keeps the full graph (minus hidden idle
 * processes); `hosts` collapses every host not in `expanded` into its group
 * and gathers addresses outside the cluster; `names` has one group per
 * process name across hosts.
 */
export function levelView(model: GraphModel, options: LevelOptions): LevelView {
  const active = connected(model);
  const idleCount = model.processes.reduce((n, p) => n + (active.has(p.id) ? 0 : 1), 0);
  const shownAs = new Map<string, string>();

  if (options.level === 'processes') {
    const size = model.hosts.length + model.processes.length + model.bare.length;
    const idleHidden = options.showIdle === undefined ? size > IDLE_HIDDEN_FROM && idleCount > 0 : !options.showIdle;
    const processes = idleHidden ? model.processes.filter((p) => active.has(p.id)) : model.processes;
    for (const p of processes) shownAs.set(p.id, p.id);
    if (!idleHidden) return { model, hiddenIdle: 0, idleHidden: false, shownAs };
    return {
      model: { ...model, processes },
      hiddenIdle: model.processes.length - processes.length,
      idleHidden: true,
      shownAs,
    };
  }

  const listed = options.listedHosts ? new Set(options.listedHosts) : undefined;
  const bare: GraphNode[] = [];
  const bareAs = new Map<string, string>();
  const outside = new Map<string, GraphNode>();
  for (const b of model.bare) {
    if (!listed || listed.has(b.host)) {
      bare.push(b);
      bareAs.set(b.id, b.id);
      continue;
    }
    const group = outsideGroup(b.host);
    const id = outsideId(group);
    let node = outside.get(id);
    if (!node) {
      node = { id, kind: 'bare', label: `outside ${group}`, host: group, processes: 0 };
      outside.set(id, node);
    }
    node.processes = (node.processes ?? 0) + 1;
    bareAs.set(b.id, id);
  }
  if (options.level === 'hosts' && options.listedHosts) {
    // Every listed host has its node on the host map: one without an agent or
    // scan answer (and no connection pointing at it) as a bare address.
    const present = new Set([...model.hosts.map((h) => h.host), ...model.bare.map((b) => b.host)]);
    for (const host of options.listedHosts) {
      if (present.has(host)) continue;
      present.add(host);
      const id = bareElementId(host);
      bare.push({ id, kind: 'bare', label: host, host });
      bareAs.set(id, id);
    }
  }
  for (const node of outside.values()) {
    const n = node.processes ?? 0;
    if (n > 1 || node.host.endsWith('/24')) node.label = `outside ${node.host} (${n} ${n === 1 ? 'address' : 'addresses'})`;
  }

  const groups: GraphNode[] = [];
  const processes: GraphNode[] = [];
  let hiddenIdle = 0;
  let idleHidden = false;

  if (options.level === 'hosts') {
    const expandedProcesses = model.processes.filter((p) => options.expanded.has(p.parent ?? ''));
    const size = model.hosts.length + bare.length + outside.size + expandedProcesses.length;
    idleHidden = options.showIdle === undefined ? size > IDLE_HIDDEN_FROM && idleCount > 0 : !options.showIdle;
    const counts = new Map<string, number>();
    for (const p of model.processes) counts.set(p.parent ?? '', (counts.get(p.parent ?? '') ?? 0) + 1);
    for (const host of model.hosts) {
      const n = counts.get(host.id) ?? 0;
      const open = options.expanded.has(host.id);
      groups.push({ ...host, label: open ? host.host : `${host.host} (${n})`, processes: n });
    }
    for (const p of model.processes) {
      const host = p.parent ?? '';
      if (!options.expanded.has(host)) {
        shownAs.set(p.id, host);
        continue;
      }
      if (idleHidden && !active.has(p.id)) {
        hiddenIdle++;
        shownAs.set(p.id, host);
        continue;
      }
      processes.push(p);
      shownAs.set(p.id, p.id);
    }
  } else {
    const byName = new Map<string, GraphNode>();
    const hostsOf = new Map<string, Set<string>>();
    for (const p of model.processes) {
      const name = p.name ?? p.label;
      const id = nameGroupId(name);
      let group = byName.get(id);
      if (!group) {
        group = { id, kind: 'host', label: name, host: name, processes: 0 };
        byName.set(id, group);
        hostsOf.set(id, new Set());
      }
      group.processes = (group.processes ?? 0) + 1;
      hostsOf.get(id)!.add(p.host);
      shownAs.set(p.id, id);
    }
    for (const [id, group] of byName) {
      const n = group.processes ?? 0;
      const hosts = hostsOf.get(id)!.size;
      group.label = `${group.host} (${n} on ${hosts} ${hosts === 1 ? 'host' : 'hosts'})`;
      groups.push(group);
    }
    groups.sort((a, b) => compareText(a.host, b.host));
  }

  // Host targets: a collapsed host stays its own group; in the name view a
  // connection to a host address goes to that address as an outside node.
  const hostIds = new Set(model.hosts.map((h) => h.id));
  const extraBare = new Map<string, GraphNode>();
  const drawnOf = (id: string): string | undefined => {
    const shown = shownAs.get(id);
    if (shown) return shown;
    const b = bareAs.get(id);
    if (b) return b;
    if (hostIds.has(id)) {
      if (options.level === 'hosts') return id;
      const host = id.slice(2);
      const bareId = bareElementId(host);
      if (!extraBare.has(bareId)) extraBare.set(bareId, { id: bareId, kind: 'bare', label: host, host });
      return bareId;
    }
    return undefined;
  };

  const sums = new Map<string, EdgeSum>();
  for (const e of model.edges) {
    const source = drawnOf(e.source);
    const target = drawnOf(e.target);
    if (!source || !target) continue;
    const kind = kindOf(target, e.kind);
    addEdge(sums, source, target, kind, e.count, e.reverseCount);
  }

  return {
    model: {
      hosts: groups,
      processes,
      bare: [...bare, ...[...outside.values()].sort((a, b) => compareText(a.host, b.host)), ...extraBare.values()],
      edges: edgesFrom(sums),
      byApiId: model.byApiId,
      droppedEdges: model.droppedEdges,
    },
    hiddenIdle,
    idleHidden,
    shownAs,
  };
}

/** What an aggregated edge points at, for its look: an address, or processes (perhaps inside a group). */
function kindOf(target: string, original: EdgeKind): EdgeKind {
  if (target.startsWith('x:') || target.startsWith('o:')) return 'bare';
  return original;
}
