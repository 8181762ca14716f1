// From the topology answer to the graph the page draws: hosts become groups,
// processes nodes inside them, and socket edges arrows. Edges whose far end
// is only known as a host address point at that host's group, or at a
// stand-alone "bare host" node when the host has no group (its scan failed).

import type { Topology } from '../api/types';

export type NodeKind = 'host' | 'process' | 'bare';
/** What an edge points at: a process, a scanned host's group, or a bare address. */
export type EdgeKind = 'process' | 'host' | 'bare';

export interface GraphNode {
  /** Element id in the drawn graph, unique across kinds. */
  id: string;
  kind: NodeKind;
  label: string;
  /** The host text as listed in the cluster (for bare nodes: the address). */
  host: string;
  /** Parent group id, for processes. */
  parent?: string;
  /** The node id of the API ("host_pid"), for processes. */
  apiId?: string;
  pid?: number;
  /** The process name as far as the label carries it (cut after 20 bytes). */
  name?: string;
  /** Number of processes, for hosts. */
  processes?: number;
  /** In the view of changes: new since the previous answer, or gone from it. */
  change?: 'added' | 'removed';
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  kind: EdgeKind;
  /** How many sockets the answer listed from source to target. */
  count: number;
  /**
   * Sockets listed the other way, from target to source. Both ends of a
   * connection between two scanned processes report it, so such pairs are
   * drawn as one line with an arrow at each end.
   */
  reverseCount: number;
  /** An edge of a grouped view (host map, names): drawn as wide as its socket count. */
  grouped?: boolean;
  /** In the view of changes: new since the previous answer, or gone from it. */
  change?: 'added' | 'removed';
}

/** Line width of an edge: grouped edges by their socket count, others thin or, past one socket a way, wider. */
export function edgeWidth(e: GraphEdge): number {
  if (!e.grouped) return e.count > 1 || e.reverseCount > 1 ? 3 : 1.5;
  const sockets = e.count + e.reverseCount;
  return sockets <= 2 ? 1.5 : sockets <= 8 ? 3 : sockets <= 40 ? 5 : 7;
}

export interface GraphModel {
  hosts: GraphNode[];
  processes: GraphNode[];
  bare: GraphNode[];
  edges: GraphEdge[];
  /** Processes by their API node id. */
  byApiId: Map<string, GraphNode>;
  /** Edges whose source is no known process (not drawn). */
  droppedEdges: number;
}

export const hostElementId = (host: string): string => `h:${host}`;
export const processElementId = (apiId: string): string => `p:${apiId}`;
export const bareElementId = (ip: string): string => `x:${ip}`;

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export const compareText = (a: string, b: string): number => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

/** The pid in an API node id "host_pid" of the given host. */
export function pidFromNodeId(host: string, nodeId: string): number | undefined {
  if (nodeId.length <= host.length + 1 || !nodeId.startsWith(host) || nodeId.charCodeAt(host.length) !== 95 /* _ */) return undefined;
  return integerAt(nodeId, host.length + 1, nodeId.length);
}

/** The integer written in text[from, to) ("-?digits"), or undefined. */
function integerAt(text: string, from: number, to: number): number | undefined {
  let i = from;
  if (text.charCodeAt(i) === 45 /* - */) i++;
  if (i >= to) return undefined;
  for (let j = i; j < to; j++) {
    const c = text.charCodeAt(j);
    if (c < 48 || c > 57) return undefined;
  }
  return Number(text.slice(from, to));
}

/** The process name part of a label "name (pid)". */
export function nameFromLabel(label: string): string {
  // Labels are "name (pid)": a look at the end instead of a pattern over every label.
  const end = label.length - 1;
  if (label.charCodeAt(end) !== 41 /* ) */) return label;
  const open = label.lastIndexOf(' (', end);
  if (open < 0 || integerAt(label, open + 2, end) === undefined) return label;
  return label.slice(0, open);
}

/**
 * Builds the drawable graph. Hosts listed twice in a cluster come back as
 * repeated groups and nodes with equal ids: each is kept once. Equal edges
 * (one per socket) are merged into one arrow carrying their count.
 */
export function buildGraph(topology: Topology): GraphModel {
  const steps = graphSteps(topology);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** Items of the answer handled between two looks at the clock of a sliced build. */
const SLICE_ITEMS = 2048;

/**
 * Builds the graph in slices of about `budgetMs` of work, letting the browser
 * handle input and draw frames in between: for answers so large that
 * building their graph in one go would hold the page for a noticeable time.
 */
export async function buildGraphInSlices(topology: Topology, budgetMs = 8, signal?: AbortSignal): Promise<GraphModel> {
  const steps = graphSteps(topology);
  const channel = new MessageChannel();
  // A message to ourselves comes back after pending input and frames, without the clamping of timers.
  const pause = (): Promise<void> =>
    new Promise((resolve) => {
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
  try {
    let start = performance.now();
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
      if (performance.now() - start < budgetMs) continue;
      await pause();
      if (signal?.aborted) throw new DOMException('The build was stopped', 'AbortError');
      start = performance.now();
    }
  } finally {
    channel.port1.close();
  }
}

/** The graph build, yielding after every few thousand items of the answer. */
function* graphSteps(topology: Topology): Generator<void, GraphModel> {
  const hostsById = new Map<string, GraphNode>();
  const byApiId = new Map<string, GraphNode>();
  /** Each process's place in `processes`: edge keys are numbers made of two places. */
  const indexOf = new Map<string, number>();
  const processes: GraphNode[] = [];

  const addHost = (host: string): GraphNode => {
    let node = hostsById.get(host);
    if (!node) {
      node = { id: hostElementId(host), kind: 'host', label: host, host, processes: 0 };
      hostsById.set(host, node);
    }
    return node;
  };

  for (const combo of topology.combos ?? []) addHost(combo.id);
  let items = 0;
  for (const n of topology.nodes ?? []) {
    if (++items % SLICE_ITEMS === 0) yield;
    if (byApiId.has(n.id)) continue;
    const hostNode = addHost(n.comboId);
    hostNode.processes = (hostNode.processes ?? 0) + 1;
    const pid = pidFromNodeId(n.comboId, n.id);
    const node: GraphNode = {
      id: processElementId(n.id),
      kind: 'process',
      label: n.label,
      host: n.comboId,
      parent: hostNode.id,
      apiId: n.id,
      name: nameFromLabel(n.label),
    };
    if (pid !== undefined) node.pid = pid;
    byApiId.set(n.id, node);
    indexOf.set(n.id, processes.length);
    processes.push(node);
  }

  // Targets that are not processes (host groups, bare addresses) are numbered
  // after the processes. The merged edges of each source form a short list
  // (a process has a handful of peers) searched by target number, so that
  // the hundred thousand edges of a large answer need no key texts or maps;
  // a source with many peers gets a map of its own.
  const answerEdges = topology.edges ?? [];
  const otherIndex = new Map<string, number>();
  const bareById = new Map<string, GraphNode>();
  const edges: GraphEdge[] = [];
  const edgeTarget: number[] = [];
  const nextOfSource: number[] = [];
  const firstOfSource = new Int32Array(processes.length).fill(-1);
  const degree = new Int32Array(processes.length);
  const wide = new Map<number, Map<number, number>>();
  const WIDE_FROM = 16;
  const find = (sourceIndex: number, targetIndex: number): number => {
    const map = wide.get(sourceIndex);
    if (map) return map.get(targetIndex) ?? -1;
    for (let i = firstOfSource[sourceIndex]!; i >= 0; i = nextOfSource[i]!) if (edgeTarget[i] === targetIndex) return i;
    return -1;
  };
  let droppedEdges = 0;
  for (const e of answerEdges) {
    if (++items % SLICE_ITEMS === 0) yield;
    const sourceIndex = indexOf.get(e.source);
    if (sourceIndex === undefined) {
      droppedEdges++;
      continue;
    }
    let targetIndex = indexOf.get(e.target);
    if (targetIndex === undefined) {
      targetIndex = otherIndex.get(e.target);
      if (targetIndex === undefined) {
        targetIndex = processes.length + otherIndex.size;
        otherIndex.set(e.target, targetIndex);
      }
    }
    const existing = find(sourceIndex, targetIndex);
    if (existing >= 0) {
      edges[existing]!.count++;
      continue;
    }
    const source = processes[sourceIndex]!;
    let target: string;
    let kind: EdgeKind;
    if (targetIndex < processes.length) {
      target = processes[targetIndex]!.id;
      kind = 'process';
    } else if (hostsById.has(e.target)) {
      target = hostElementId(e.target);
      kind = 'host';
    } else {
      target = bareElementId(e.target);
      kind = 'bare';
      if (!bareById.has(e.target)) bareById.set(e.target, { id: target, kind: 'bare', label: e.target, host: e.target });
    }
    const index = edges.length;
    edges.push({ id: `e:${source.id}>${target}`, source: source.id, target, kind, count: 1, reverseCount: 0 });
    edgeTarget.push(targetIndex);
    nextOfSource.push(firstOfSource[sourceIndex]!);
    firstOfSource[sourceIndex] = index;
    const n = ++degree[sourceIndex]!;
    const map = wide.get(sourceIndex);
    if (map) map.set(targetIndex, index);
    else if (n > WIDE_FROM) {
      const all = new Map<number, number>();
      for (let i = index; i >= 0; i = nextOfSource[i]!) all.set(edgeTarget[i]!, i);
      wide.set(sourceIndex, all);
    }
  }

  // Pair up the two directions between two processes: the edge whose source
  // id sorts first carries both counts, the other one goes.
  const paired = new Uint8Array(edges.length);
  const sourceOf = new Int32Array(edges.length);
  for (let s = 0; s < processes.length; s++) for (let i = firstOfSource[s]!; i >= 0; i = nextOfSource[i]!) sourceOf[i] = s;
  for (let i = 0; i < edges.length; i++) {
    if (++items % SLICE_ITEMS === 0) yield;
    const e = edges[i]!;
    if (paired[i] || e.kind !== 'process' || e.source === e.target || e.source > e.target) continue;
    const r = find(edgeTarget[i]!, sourceOf[i]!);
    if (r < 0) continue;
    e.reverseCount = edges[r]!.count;
    e.id = `e:${e.source}<>${e.target}`;
    paired[r] = 1;
  }

  return {
    hosts: [...hostsById.values()].sort((a, b) => compareText(a.host, b.host)),
    processes,
    bare: [...bareById.values()].sort((a, b) => compareText(a.host, b.host)),
    edges: edges.filter((_, i) => !paired[i]),
    byApiId,
    droppedEdges,
  };
}

/**
 * Whether two graphs draw the same: the same nodes with the same labels and
 * the same edges with the same counts, in whatever order the answers listed
 * them. What a refresh asks before it keeps the picture as it is.
 */
export function sameGraph(a: GraphModel, b: GraphModel): boolean {
  if (a.hosts.length !== b.hosts.length || a.processes.length !== b.processes.length || a.bare.length !== b.bare.length || a.edges.length !== b.edges.length) {
    return false;
  }
  const labels = new Map<string, string>();
  for (const list of [a.hosts, a.processes, a.bare]) for (const n of list) labels.set(n.id, n.label);
  for (const list of [b.hosts, b.processes, b.bare]) for (const n of list) if (labels.get(n.id) !== n.label) return false;
  const counts = new Map<string, GraphEdge>();
  for (const e of a.edges) counts.set(e.id, e);
  for (const e of b.edges) {
    const other = counts.get(e.id);
    if (!other || other.count !== e.count || other.reverseCount !== e.reverseCount) return false;
  }
  return true;
}

export interface GraphStats {
  hosts: number;
  processes: number;
  edges: number;
  sockets: number;
  bareHosts: number;
}

export function graphStats(model: GraphModel): GraphStats {
  return {
    hosts: model.hosts.length,
    processes: model.processes.length,
    edges: model.edges.length,
    sockets: model.edges.reduce((sum, e) => sum + e.count + e.reverseCount, 0),
    bareHosts: model.bare.length,
  };
}

export interface ElementDef {
  group: 'nodes' | 'edges';
  data: Record<string, unknown>;
  classes: string;
  position?: Point;
}

export interface ElementOptions {
  /** Node positions; nodes with one start there and need no layout run. */
  positions?: Map<string, Point>;
}

/** Cytoscape element definitions, hosts before their processes. */
export function toElements(model: GraphModel, options: ElementOptions = {}): ElementDef[] {
  const { positions } = options;
  const out: ElementDef[] = [];
  const node = (n: GraphNode, classes: string): ElementDef => {
    const def: ElementDef = { group: 'nodes', data: { ...n }, classes };
    const p = positions?.get(n.id);
    if (p) def.position = { x: p.x, y: p.y };
    return def;
  };
  const changed = (n: GraphNode, classes: string): string => (n.change ? `${classes} ${n.change}` : classes);
  for (const n of model.hosts) out.push(node(n, changed(n, 'host')));
  for (const n of model.processes) out.push(node(n, changed(n, 'process')));
  for (const n of model.bare) out.push(node(n, changed(n, 'bare')));
  for (const e of model.edges) {
    let classes = e.kind === 'process' ? 'link' : `link to-address to-${e.kind}`;
    if (e.reverseCount > 0) classes += ' both';
    const data: Record<string, unknown> = { ...e };
    if (e.change) classes += ` ${e.change}`;
    if (e.grouped) {
      classes += ' grouped';
      data.width = edgeWidth(e);
    }
    // More than one socket a way: the line is labelled with the counts.
    if (e.count > 1 || e.reverseCount > 1) {
      data.label = e.reverseCount > 0 ? `${e.count} ⇄ ${e.reverseCount}` : `×${e.count}`;
      classes += ' multi';
    }
    out.push({ group: 'edges', data, classes });
  }
  return out;
}

/** A signature of the drawn elements: equal signatures need no new layout. */
export function graphSignature(model: GraphModel): string {
  const parts: string[] = [];
  for (const n of model.hosts) parts.push(n.id);
  for (const n of model.processes) parts.push(`${n.id}|${n.label}`);
  for (const n of model.bare) parts.push(n.id);
  for (const e of model.edges) parts.push(`${e.id}|${e.count}|${e.reverseCount}`);
  parts.sort();
  return parts.join('\n');
}

export interface Point {
  x: number;
  y: number;
}

/** A host's box: centre and size, its processes inside with a margin. */
export interface Box extends Point {
  width: number;
  height: number;
}

export interface GridLayoutOptions {
  cellWidth: number;
  cellHeight: number;
  /** Space between host boxes. */
  gap: number;
  /** Room inside a box around its processes (the top one holds the host's label). */
  padding: number;
  /** Width : height the packed boxes aim for. */
  aspect: number;
}

export const DEFAULT_GRID: GridLayoutOptions = { cellWidth: 150, cellHeight: 56, gap: 70, padding: 16, aspect: 1.6 };

/** An axis-aligned rectangle in model coordinates. */
export interface Extent {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface GridLayout {
  positions: Map<string, Point>;
  boxes: Map<string, Box>;
  /** What the boxes and the bare addresses cover, with room for their labels. */
  extent: Extent;
}

/**
 * A deterministic layout that keeps every host's processes together: each
 * host's processes sit on a near-square grid (sorted by name, then pid), and
 * the host boxes are packed row by row (hosts in natural order) to about the
 * given aspect ratio. Bare host addresses get a row of their own below.
 * Linear in the number of nodes, so it suits graphs of any size.
 */
export function gridLayout(model: GraphModel, options: Partial<GridLayoutOptions> = {}): GridLayout {
  const o = { ...DEFAULT_GRID, ...options };
  const positions = new Map<string, Point>();
  const boxes = new Map<string, Box>();
  const children = new Map<string, GraphNode[]>();
  for (const p of model.processes) {
    const list = children.get(p.parent ?? '');
    if (list) list.push(p);
    else children.set(p.parent ?? '', [p]);
  }

  const planned = model.hosts.map((host) => {
    const members = (children.get(host.id) ?? []).sort(
      (a, b) => compareText(a.name ?? '', b.name ?? '') || (a.pid ?? 0) - (b.pid ?? 0),
    );
    const n = Math.max(members.length, 1);
    const cols = Math.ceil(Math.sqrt(n * (o.cellHeight / o.cellWidth) * 1.6));
    const rows = Math.ceil(n / cols);
    return { host, members, cols, width: cols * o.cellWidth + 2 * o.padding, height: rows * o.cellHeight + 2 * o.padding };
  });

  const area = planned.reduce((s, b) => s + (b.width + o.gap) * (b.height + o.gap), 0);
  const widest = planned.reduce((m, b) => Math.max(m, b.width), 0);
  const rowWidth = Math.max(widest, Math.sqrt(area * o.aspect));

  let x = 0;
  let y = 0;
  let rowHeight = 0;
  for (const b of planned) {
    if (x > 0 && x + b.width > rowWidth) {
      x = 0;
      y += rowHeight + o.gap;
      rowHeight = 0;
    }
    b.members.forEach((m, i) => {
      const col = i % b.cols;
      const row = Math.floor(i / b.cols);
      positions.set(m.id, {
        x: x + o.padding + col * o.cellWidth + o.cellWidth / 2,
        y: y + o.padding + row * o.cellHeight + o.cellHeight / 2,
      });
    });
    const box = { x: x + b.width / 2, y: y + b.height / 2, width: b.width, height: b.height };
    boxes.set(b.host.id, box);
    if (b.members.length === 0) positions.set(b.host.id, { x: box.x, y: box.y });
    x += b.width + o.gap;
    rowHeight = Math.max(rowHeight, b.height);
  }

  const bareY = planned.length > 0 ? y + rowHeight + o.gap * 1.5 : 0;
  model.bare.forEach((b, i) => {
    positions.set(b.id, { x: i * o.cellWidth + o.cellWidth / 2, y: bareY });
  });

  // Host labels sit above their boxes; bare addresses carry theirs below.
  const extent: Extent = { x1: 0, y1: planned.length > 0 ? -o.padding - 8 : 0, x2: 0, y2: 0 };
  for (const b of boxes.values()) {
    extent.x2 = Math.max(extent.x2, b.x + b.width / 2);
    extent.y2 = Math.max(extent.y2, b.y + b.height / 2);
  }
  if (model.bare.length > 0) {
    extent.x2 = Math.max(extent.x2, model.bare.length * o.cellWidth);
    extent.y2 = Math.max(extent.y2, bareY + o.cellHeight / 2 + 10);
  }
  return { positions, boxes, extent };
}

export interface Viewport {
  zoom: number;
  pan: Point;
}

/**
 * The zoom and pan that show the whole extent centred in a view of the given
 * size with a margin, as the graph library's own fit would, but without
 * measuring every element (which costs more than the drawing itself for
 * thousands of elements).
 */
export function fitViewport(
  extent: Extent,
  width: number,
  height: number,
  padding: number,
  minZoom: number,
  maxZoom: number,
): Viewport {
  const w = Math.max(extent.x2 - extent.x1, 1);
  const hgt = Math.max(extent.y2 - extent.y1, 1);
  const room = (n: number): number => Math.max(n - 2 * padding, 1);
  let zoom = Math.min(room(width) / w, room(height) / hgt);
  zoom = Math.min(Math.max(zoom, minZoom), maxZoom);
  return {
    zoom,
    pan: { x: (width - zoom * (extent.x1 + extent.x2)) / 2, y: (height - zoom * (extent.y1 + extent.y2)) / 2 },
  };
}

/**
 * Processes whose name, pid or command line contain the query (case does not
 * matter); `fullName` and `cmdline` come from the scan answer when it is known.
 */
export function searchProcesses(
  model: GraphModel,
  query: string,
  details?: (node: GraphNode) => { name?: string; cmdline?: string } | undefined,
  limit = 200,
): { matches: GraphNode[]; total: number } {
  const q = query.trim().toLowerCase();
  if (!q) return { matches: [], total: 0 };
  const matches: GraphNode[] = [];
  for (const p of model.processes) {
    const extra = details?.(p);
    const name = (extra?.name ?? p.name ?? '').toLowerCase();
    const hit =
      name.includes(q) ||
      p.label.toLowerCase().includes(q) ||
      String(p.pid) === q ||
      (extra?.cmdline ?? '').toLowerCase().includes(q);
    if (hit) matches.push(p);
  }
  matches.sort((a, b) => compareText(a.label, b.label) || compareText(a.host, b.host));
  return { matches: matches.slice(0, limit), total: matches.length };
}

/** A node's outline for placing arrow ends: a circle, a diamond or a box. */
export interface Shape extends Point {
  kind: 'circle' | 'diamond' | 'box';
  /** Half width and half height (the radius for circles and diamonds). */
  rx: number;
  ry: number;
}

/** Where a straight arrow between two nodes starts and ends. */
export interface EdgeEnds {
  /** On the source's outline. */
  x1: number;
  y1: number;
  /** On the target's outline: the tip of the arrow head. */
  x2: number;
  y2: number;
  /** The drawn line, short of the arrow heads. */
  lx1: number;
  ly1: number;
  lx2: number;
  ly2: number;
  /** Unit direction from source to target. */
  ux: number;
  uy: number;
}

/** How far from a shape's centre its outline is in the direction (ux, uy). */
function outline(s: Shape, ux: number, uy: number): number {
  const ax = Math.abs(ux);
  const ay = Math.abs(uy);
  if (s.kind === 'circle') return s.rx;
  if (s.kind === 'diamond') return s.rx / Math.max(ax + ay, 1e-9);
  return Math.min(ax > 1e-9 ? s.rx / ax : Infinity, ay > 1e-9 ? s.ry / ay : Infinity);
}

/**
 * The straight arrow from one shape's outline to the other's, with room for
 * a head of the given length at the target (and at the source, when
 * `sourceHead` is above zero). Undefined when the outlines touch or overlap.
 */
export function edgeEnds(source: Shape, target: Shape, targetHead: number, sourceHead = 0): EdgeEnds | undefined {
  const dx = target.x - source.x;
  const dy = target.y - source.y;
  const len = Math.hypot(dx, dy);
  if (len === 0) return undefined;
  const ux = dx / len;
  const uy = dy / len;
  const from = outline(source, ux, uy);
  const to = len - outline(target, ux, uy);
  if (to <= from) return undefined;
  const x1 = source.x + ux * from;
  const y1 = source.y + uy * from;
  const x2 = source.x + ux * to;
  const y2 = source.y + uy * to;
  // Short arrows keep at least a stub of line between the heads.
  const room = Math.max(to - from - targetHead - sourceHead, 0);
  const head = room > 0 ? 1 : (to - from) / Math.max(targetHead + sourceHead, 1e-9);
  return {
    x1,
    y1,
    x2,
    y2,
    lx1: x1 + ux * sourceHead * head,
    ly1: y1 + uy * sourceHead * head,
    lx2: x2 - ux * targetHead * head,
    ly2: y2 - uy * targetHead * head,
    ux,
    uy,
  };
}

export interface GraphIndex {
  nodes: Map<string, GraphNode>;
  edges: Map<string, GraphEdge>;
  /** The edges at each node, in the order of the model. */
  incident: Map<string, GraphEdge[]>;
}

/** Lookups by element id, for the details whichever way the graph is drawn. */
export function indexGraph(model: GraphModel): GraphIndex {
  const nodes = new Map<string, GraphNode>();
  for (const list of [model.hosts, model.processes, model.bare]) for (const n of list) nodes.set(n.id, n);
  const edges = new Map<string, GraphEdge>();
  const incident = new Map<string, GraphEdge[]>();
  const add = (id: string, e: GraphEdge): void => {
    const list = incident.get(id);
    if (list) list.push(e);
    else incident.set(id, [e]);
  };
  for (const e of model.edges) {
    edges.set(e.id, e);
    add(e.source, e);
    if (e.target !== e.source) add(e.target, e);
  }
  return { nodes, edges, incident };
}
