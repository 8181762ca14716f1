// A picture that holds across refreshes: the new answer is laid out where the
// last one was. Hosts and processes that are still there keep their places, a
// new process takes a free place in its host's box (next to its peers), a
// host that no longer fits its box and new hosts are packed in rows below the
// rest, and new addresses join the end of the address row. What vanished is
// listed so that the drawing can fade it out where it was.

import { compareText, DEFAULT_GRID, type Box, type GraphEdge, type GraphModel, type GraphNode, type GridLayout, type GridLayoutOptions, type Point } from './graph';

interface Cells {
  cols: number;
  rows: number;
}

/** The grid of process places a box was made for. */
function cellsOf(box: Box, o: GridLayoutOptions): Cells {
  return {
    cols: Math.max(Math.round((box.width - 2 * o.padding) / o.cellWidth), 1),
    rows: Math.max(Math.round((box.height - 2 * o.padding) / o.cellHeight), 1),
  };
}

/**
 * The grid layout of `model` that keeps what `previous` placed. Linear in the
 * number of nodes, like the grid layout itself.
 */
export function holdGridLayout(model: GraphModel, previous: GridLayout, options: Partial<GridLayoutOptions> = {}): GridLayout {
  const o = { ...DEFAULT_GRID, ...options };
  const positions = new Map<string, Point>();
  const boxes = new Map<string, Box>();
  const children = new Map<string, GraphNode[]>();
  for (const p of model.processes) {
    const list = children.get(p.parent ?? '');
    if (list) list.push(p);
    else children.set(p.parent ?? '', [p]);
  }
  const order = (a: GraphNode, b: GraphNode): number => compareText(a.name ?? '', b.name ?? '') || (a.pid ?? 0) - (b.pid ?? 0);

  const unplaced: Array<{ host: GraphNode; members: GraphNode[] }> = [];
  for (const host of model.hosts) {
    const members = children.get(host.id) ?? [];
    const box = previous.boxes.get(host.id);
    if (!box) {
      unplaced.push({ host, members });
      continue;
    }
    const { cols, rows } = cellsOf(box, o);
    if (members.length > cols * rows) {
      unplaced.push({ host, members });
      continue;
    }
    const left = box.x - box.width / 2 + o.padding;
    const top = box.y - box.height / 2 + o.padding;
    const cellOf = (p: Point): number => {
      const col = Math.floor((p.x - left) / o.cellWidth);
      const row = Math.floor((p.y - top) / o.cellHeight);
      return col >= 0 && col < cols && row >= 0 && row < rows ? row * cols + col : -1;
    };
    const taken = new Set<number>();
    const fresh: GraphNode[] = [];
    for (const m of members) {
      const p = previous.positions.get(m.id);
      const cell = p ? cellOf(p) : -1;
      if (p && cell >= 0 && !taken.has(cell)) {
        taken.add(cell);
        positions.set(m.id, p);
      } else fresh.push(m);
    }
    fresh.sort(order);
    let cell = 0;
    for (const m of fresh) {
      while (taken.has(cell)) cell++;
      taken.add(cell);
      positions.set(m.id, { x: left + (cell % cols) * o.cellWidth + o.cellWidth / 2, y: top + Math.floor(cell / cols) * o.cellHeight + o.cellHeight / 2 });
    }
    boxes.set(host.id, box);
    if (members.length === 0) positions.set(host.id, { x: box.x, y: box.y });
  }

  // Addresses: in place, new ones at the end of their row.
  let bareY: number | undefined;
  let bareX = -Infinity;
  for (const b of previous.positions.size > 0 ? model.bare : []) {
    const p = previous.positions.get(b.id);
    if (!p) continue;
    bareY = p.y;
    bareX = Math.max(bareX, p.x);
  }

  // What no longer fits and what is new: rows below everything drawn before.
  let y = previous.extent.y2 + o.gap;
  const rowWidth = Math.max(previous.extent.x2 - previous.extent.x1, o.cellWidth);
  let x = previous.extent.x1;
  let rowHeight = 0;
  for (const { host, members } of unplaced) {
    members.sort(order);
    const n = Math.max(members.length, 1);
    const cols = Math.ceil(Math.sqrt(n * (o.cellHeight / o.cellWidth) * 1.6));
    const rows = Math.ceil(n / cols);
    const width = cols * o.cellWidth + 2 * o.padding;
    const height = rows * o.cellHeight + 2 * o.padding;
    if (x > previous.extent.x1 && x + width > previous.extent.x1 + rowWidth) {
      x = previous.extent.x1;
      y += rowHeight + o.gap;
      rowHeight = 0;
    }
    members.forEach((m, i) => {
      positions.set(m.id, { x: x + o.padding + (i % cols) * o.cellWidth + o.cellWidth / 2, y: y + o.padding + Math.floor(i / cols) * o.cellHeight + o.cellHeight / 2 });
    });
    const box = { x: x + width / 2, y: y + height / 2, width, height };
    boxes.set(host.id, box);
    if (members.length === 0) positions.set(host.id, { x: box.x, y: box.y });
    x += width + o.gap;
    rowHeight = Math.max(rowHeight, height);
  }
  const newRowsEnd = unplaced.length > 0 ? y + rowHeight : previous.extent.y2;

  for (const b of model.bare) {
    const p = previous.positions.get(b.id);
    if (p) {
      positions.set(b.id, p);
      continue;
    }
    if (bareY === undefined) {
      bareY = newRowsEnd + o.gap * 1.5;
      bareX = previous.extent.x1 - o.cellWidth / 2;
    }
    bareX += o.cellWidth;
    positions.set(b.id, { x: bareX, y: bareY });
  }

  const extent = { ...previous.extent };
  for (const b of boxes.values()) {
    extent.x1 = Math.min(extent.x1, b.x - b.width / 2);
    extent.x2 = Math.max(extent.x2, b.x + b.width / 2);
    extent.y2 = Math.max(extent.y2, b.y + b.height / 2);
  }
  for (const b of model.bare) {
    const p = positions.get(b.id)!;
    extent.x2 = Math.max(extent.x2, p.x + o.cellWidth / 2);
    extent.y2 = Math.max(extent.y2, p.y + o.cellHeight / 2 + 10);
  }
  return { positions, boxes, extent };
}

/**
 * Places for the nodes of a graph laid out by force before: a node seen
 * before keeps its place, a new one goes next to the nodes it is connected
 * with (their middle), else next to the other processes of its host, else to
 * the right of everything. Host groups take their places from their processes.
 */
export function placeNearPeers(model: GraphModel, previous: ReadonlyMap<string, Point>, spacing = 40): Map<string, Point> {
  const out = new Map<string, Point>();
  // Groups with processes inside take their places from them; empty ones are placed like a node.
  const parents = new Set(model.processes.map((p) => p.parent));
  const nodes = [...model.processes, ...model.bare, ...model.hosts.filter((h) => !parents.has(h.id))];
  for (const n of nodes) {
    const p = previous.get(n.id);
    if (p) out.set(n.id, p);
  }
  let right = -Infinity;
  let top = Infinity;
  for (const p of out.values()) {
    right = Math.max(right, p.x);
    top = Math.min(top, p.y);
  }
  if (!Number.isFinite(right)) {
    right = 0;
    top = 0;
  }
  const neighbours = new Map<string, string[]>();
  const link = (a: string, b: string): void => {
    const list = neighbours.get(a);
    if (list) list.push(b);
    else neighbours.set(a, [b]);
  };
  for (const e of model.edges) {
    link(e.source, e.target);
    link(e.target, e.source);
  }
  const siblings = new Map<string, Point[]>();
  for (const n of model.processes) {
    const p = out.get(n.id);
    if (!p || !n.parent) continue;
    const list = siblings.get(n.parent);
    if (list) list.push(p);
    else siblings.set(n.parent, [p]);
  }
  const middle = (points: Point[]): Point | undefined =>
    points.length === 0 ? undefined : { x: points.reduce((s, p) => s + p.x, 0) / points.length, y: points.reduce((s, p) => s + p.y, 0) / points.length };
  let placedNew = 0;
  let outside = 0;
  for (const n of nodes) {
    if (out.has(n.id)) continue;
    const peers = (neighbours.get(n.id) ?? []).map((id) => out.get(id)).filter((p): p is Point => p !== undefined);
    const near = middle(peers) ?? middle((n.parent && siblings.get(n.parent)) || []);
    let p: Point;
    if (near) {
      // A few new nodes next to the same peers do not land on each other.
      const angle = placedNew++ * 2.399963;
      p = { x: near.x + spacing * Math.cos(angle), y: near.y + spacing * Math.sin(angle) };
    } else {
      p = { x: right + spacing * 2, y: top + outside++ * spacing };
    }
    out.set(n.id, p);
    if (n.parent) {
      const list = siblings.get(n.parent);
      if (list) list.push(p);
      else siblings.set(n.parent, [p]);
    }
  }
  return out;
}

/** What `previous` drew that `next` does not: nodes (groups too) and edges, to fade out. */
export function vanished(previous: GraphModel, next: GraphModel): { nodes: GraphNode[]; edges: GraphEdge[] } {
  const ids = new Set<string>();
  for (const list of [next.hosts, next.processes, next.bare]) for (const n of list) ids.add(n.id);
  const edgeIds = new Set(next.edges.map((e) => e.id));
  const nodes: GraphNode[] = [];
  for (const list of [previous.hosts, previous.processes, previous.bare]) for (const n of list) if (!ids.has(n.id)) nodes.push(n);
  return { nodes, edges: previous.edges.filter((e) => !edgeIds.has(e.id)) };
}
