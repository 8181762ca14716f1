// Views of a topology by level, computed from the full graph: a host map (one
// node per host, one edge per host pair, addresses outside the cluster gathered
// per /24), hosts expanded in place into their processes, processes grouped by
// name across hosts, and processes without any connection left out of large
// views with a count of what was left out.
//
// Every view is again a GraphModel, so either renderer draws it unchanged:
// a collapsed host or a name group is a group node without children.

import type { Topology } from '../api/types';
import { bareElementId, compareText, hostElementId, type EdgeKind, type GraphEdge, type GraphModel, type GraphNode } from './graph';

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
  shownAs: ShownAs;
}

/** Where each process of the full graph is drawn. */
export interface ShownAs {
  get(processId: string): string | undefined;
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
  count: number;
  reverseCount: number;
  /** Edges between processes in the sum: while there is one, the sum is drawn as one. */
  processEdges: number;
  /** What the other edges point at (a host's address, a bare address). */
  otherKind: EdgeKind;
}

const kindOfSum = (s: EdgeSum): EdgeKind => (s.processEdges > 0 ? 'process' : s.otherKind);

/**
 * Adds a socket count to the edge between two drawn elements, both directions
 * merged; `sign` -1 takes an edge's counts out again.
 */
function addEdge(sums: Map<string, EdgeSum>, source: string, target: string, kind: EdgeKind, count: number, reverse: number, sign = 1): void {
  // Connections inside one group (a collapsed host, a name) are not drawn as loops.
  if (source === target && !source.startsWith('p:')) return;
  // One edge per unordered pair; counts keep their direction.
  const forward = source <= target;
  const a = forward ? source : target;
  const b = forward ? target : source;
  const key = `${a}\u0000${b}`;
  let sum = sums.get(key);
  if (!sum) {
    sum = { source: a, target: b, count: 0, reverseCount: 0, processEdges: 0, otherKind: kind };
    sums.set(key, sum);
  }
  if (forward) {
    sum.count += sign * count;
    sum.reverseCount += sign * reverse;
  } else {
    sum.count += sign * reverse;
    sum.reverseCount += sign * count;
  }
  if (kind === 'process') sum.processEdges += sign;
  else sum.otherKind = kind;
  if (sum.count === 0 && sum.reverseCount === 0) sums.delete(key);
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
    const edge: GraphEdge = { id: reverseCount > 0 ? `e:${source}<>${target}` : `e:${source}>${target}`, source, target, kind: kindOfSum(s), count, reverseCount };
    if (!source.startsWith('p:') || !target.startsWith('p:')) edge.grouped = true;
    edges.push(edge);
  }
  return edges;
}

/** The address nodes of a grouped view: bare addresses, those outside the cluster gathered per /24. */
function addressNodes(model: GraphModel, options: LevelOptions): { bare: GraphNode[]; bareAs: Map<string, string>; outside: Map<string, GraphNode> } {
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

  return { bare, bareAs, outside };
}

/**
 * The graph of one view. `processes` keeps the full graph (minus hidden idle
 * processes); `hosts` collapses every host not in `expanded` into its group
 * and gathers addresses outside the cluster; `names` has one group per
 * process name across hosts.
 */
export function levelView(model: GraphModel, options: LevelOptions): LevelView {
  if (options.level === 'hosts') return hostLevel(model, options);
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

  const { bare, bareAs, outside } = addressNodes(model, options);

  // The name view: one group per process name.
  const groups: GraphNode[] = [];

  {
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
      processes: [],
      bare: [...bare, ...[...outside.values()].sort((a, b) => compareText(a.host, b.host)), ...extraBare.values()],
      edges: edgesFrom(sums),
      byApiId: model.byApiId,
      droppedEdges: model.droppedEdges,
    },
    hiddenIdle: 0,
    idleHidden: false,
    shownAs,
  };
}

/**
 * What the host map of one graph shares whatever hosts are expanded: made
 * once per graph, so that expanding or collapsing a host only redoes the
 * edges at that host instead of every edge of the graph.
 */
interface HostMapBase {
  listedHosts: readonly string[] | undefined;
  /** Whether a process has a connection, by its element id. */
  active: (id: string) => boolean;
  idleCount: number;
  /** Each host's processes, by host element id. */
  members: Map<string, GraphNode[]>;
  /** Processes by element id. */
  byId: Map<string, GraphNode>;
  /** The edges at each host (at a process of it or at its address). */
  edgesAt: Map<string, GraphEdge[]>;
  /** The address nodes, drawn ids of bare addresses, and the host map's edges with every host collapsed. */
  addresses: { bare: GraphNode[]; bareAs: Map<string, string>; outside: GraphNode[] };
  collapsed: Map<string, EdgeSum>;
}

const hostMapBases = new WeakMap<GraphModel, HostMapBase>();

function hostMapBase(model: GraphModel, options: LevelOptions): HostMapBase {
  const cached = hostMapBases.get(model);
  if (cached && cached.listedHosts === options.listedHosts) return cached;
  const members = new Map<string, GraphNode[]>();
  const byId = new Map<string, GraphNode>();
  // Processes by their place in the model, marked when an edge reaches them.
  const place = new Map<string, number>();
  const connected = new Uint8Array(model.processes.length);
  model.processes.forEach((p, i) => {
    byId.set(p.id, p);
    place.set(p.id, i);
    const host = p.parent ?? '';
    const list = members.get(host);
    if (list) list.push(p);
    else members.set(host, [p]);
  });
  const { bare, bareAs, outside } = addressNodes(model, options);
  const hostIds = new Set(model.hosts.map((h) => h.id));
  const edgesAt = new Map<string, GraphEdge[]>();
  const at = (host: string | undefined, e: GraphEdge): void => {
    if (host === undefined) return;
    const list = edgesAt.get(host);
    if (list) list.push(e);
    else edgesAt.set(host, [e]);
  };
  const collapsed = new Map<string, EdgeSum>();
  for (const e of model.edges) {
    const sourcePlace = place.get(e.source);
    const targetPlace = place.get(e.target);
    if (sourcePlace !== undefined) connected[sourcePlace] = 1;
    if (targetPlace !== undefined) connected[targetPlace] = 1;
    const source = sourcePlace === undefined ? undefined : model.processes[sourcePlace]!.parent;
    const targetProcess = targetPlace === undefined ? undefined : model.processes[targetPlace];
    const target = targetProcess ? targetProcess.parent : hostIds.has(e.target) ? e.target : bareAs.get(e.target);
    if (!source || !target) continue;
    at(source, e);
    if (target !== source && targetProcess) at(target, e);
    addEdge(collapsed, source, target, kindOf(target, e.kind), e.count, e.reverseCount);
  }
  const idleCount = connected.reduce((n, c) => n + (c ? 0 : 1), 0);
  const base: HostMapBase = {
    listedHosts: options.listedHosts,
    active: (id) => connected[place.get(id) ?? -1] === 1,
    idleCount,
    members,
    byId,
    edgesAt,
    addresses: { bare, bareAs, outside: [...outside.values()].sort((a, b) => compareText(a.host, b.host)) },
    collapsed,
  };
  hostMapBases.set(model, base);
  return base;
}

/** The host map: every host not in `expanded` collapsed into its group. */
function hostLevel(model: GraphModel, options: LevelOptions): LevelView {
  const base = hostMapBase(model, options);
  const { expanded } = options;
  const { bare, bareAs, outside } = base.addresses;
  let expandedProcesses = 0;
  for (const host of expanded) expandedProcesses += base.members.get(host)?.length ?? 0;
  const size = model.hosts.length + bare.length + outside.length + expandedProcesses;
  const idleHidden = options.showIdle === undefined ? size > IDLE_HIDDEN_FROM && base.idleCount > 0 : !options.showIdle;

  const groups: GraphNode[] = [];
  const processes: GraphNode[] = [];
  let hiddenIdle = 0;
  for (const host of model.hosts) {
    const members = base.members.get(host.id) ?? [];
    const open = expanded.has(host.id);
    groups.push({ ...host, label: open ? host.host : `${host.host} (${members.length})`, processes: members.length });
    if (!open) continue;
    for (const p of members) {
      if (idleHidden && !base.active(p.id)) hiddenIdle++;
      else processes.push(p);
    }
  }
  const shown = (p: GraphNode): string => (expanded.has(p.parent ?? '') && (!idleHidden || base.active(p.id)) ? p.id : (p.parent ?? ''));
  const shownAs: ShownAs = {
    get: (id) => {
      const p = base.byId.get(id);
      return p ? shown(p) : undefined;
    },
  };

  // The collapsed map's edges, with those at an open host drawn to its processes instead.
  let sums = base.collapsed;
  const opened = [...expanded].filter((host) => base.edgesAt.has(host));
  if (opened.length > 0) {
    sums = new Map<string, EdgeSum>();
    for (const [key, s] of base.collapsed) sums.set(key, { ...s });
    const redone = new Set<GraphEdge>();
    const drawnOf = (id: string, collapse: boolean): string | undefined => {
      const p = base.byId.get(id);
      if (p) return collapse ? p.parent : shown(p);
      return bareAs.get(id) ?? id;
    };
    for (const host of opened) {
      for (const e of base.edgesAt.get(host)!) {
        if (redone.has(e)) continue;
        redone.add(e);
        const source = drawnOf(e.source, true)!;
        const target = drawnOf(e.target, true)!;
        addEdge(sums, source, target, kindOf(target, e.kind), e.count, e.reverseCount, -1);
        const openSource = drawnOf(e.source, false)!;
        const openTarget = drawnOf(e.target, false)!;
        addEdge(sums, openSource, openTarget, kindOf(openTarget, e.kind), e.count, e.reverseCount);
      }
    }
  }

  return {
    model: {
      hosts: groups,
      processes,
      bare: [...bare, ...outside],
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

/**
 * The host map with every host collapsed, straight from the answer: the same
 * view as levelView(buildGraph(topology), { level: 'hosts', expanded: none })
 * without making a node for each process and an edge for each pair of them
 * first. What the page draws of a large answer while it builds the whole graph.
 */
export function collapsedHostMap(
  topology: Topology,
  options: Pick<LevelOptions, 'listedHosts' | 'showIdle'> = {},
): LevelView & { processes: number; hosts: number; addresses: number } {
  const hostsById = new Map<string, GraphNode>();
  const addHost = (host: string): GraphNode => {
    let node = hostsById.get(host);
    if (!node) {
      node = { id: hostElementId(host), kind: 'host', label: host, host, processes: 0 };
      hostsById.set(host, node);
    }
    return node;
  };
  for (const combo of topology.combos ?? []) addHost(combo.id);
  /** Each process's host group, by API node id; and whether a kept edge reaches it. */
  const hostOf = new Map<string, GraphNode>();
  const reached = new Set<string>();
  for (const n of topology.nodes ?? []) {
    if (hostOf.has(n.id)) continue;
    const host = addHost(n.comboId);
    host.processes = (host.processes ?? 0) + 1;
    hostOf.set(n.id, host);
  }
  const bareHosts = new Set<string>();
  const ends: Array<{ source: string; target: string; kind: EdgeKind }> = [];
  for (const e of topology.edges ?? []) {
    const source = hostOf.get(e.source);
    if (!source) continue;
    reached.add(e.source);
    const targetHost = hostOf.get(e.target);
    if (targetHost) {
      reached.add(e.target);
      ends.push({ source: source.id, target: targetHost.id, kind: 'process' });
    } else if (hostsById.has(e.target)) {
      ends.push({ source: source.id, target: hostElementId(e.target), kind: 'host' });
    } else {
      bareHosts.add(e.target);
      ends.push({ source: source.id, target: bareElementId(e.target), kind: 'bare' });
    }
  }
  const hosts = [...hostsById.values()].sort((a, b) => compareText(a.host, b.host));
  const bareNodes = [...bareHosts].map((host): GraphNode => ({ id: bareElementId(host), kind: 'bare', label: host, host })).sort((a, b) => compareText(a.host, b.host));
  const shape: GraphModel = { hosts, processes: [], bare: bareNodes, edges: [], byApiId: new Map(), droppedEdges: 0 };
  const { bare, bareAs, outside } = addressNodes(shape, { level: 'hosts', expanded: new Set(), ...options });
  const sums = new Map<string, EdgeSum>();
  for (const e of ends) {
    const target = bareAs.get(e.target) ?? e.target;
    addEdge(sums, e.source, target, kindOf(target, e.kind), 1, 0);
  }
  const outsideNodes = [...outside.values()].sort((a, b) => compareText(a.host, b.host));
  const size = hosts.length + bare.length + outsideNodes.length;
  const idleCount = hostOf.size - reached.size;
  return {
    model: {
      hosts: hosts.map((h) => ({ ...h, label: `${h.host} (${h.processes ?? 0})` })),
      processes: [],
      bare: [...bare, ...outsideNodes],
      edges: edgesFrom(sums),
      byApiId: new Map(),
      droppedEdges: 0,
    },
    hiddenIdle: 0,
    idleHidden: options.showIdle === undefined ? size > IDLE_HIDDEN_FROM && idleCount > 0 : !options.showIdle,
    shownAs: { get: (id) => (id.startsWith('p:') ? hostOf.get(id.slice(2))?.id : undefined) },
    processes: hostOf.size,
    hosts: hosts.length,
    addresses: bareHosts.size,
  };
}
