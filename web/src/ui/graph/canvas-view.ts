// The drawing of large topology graphs: host boxes, process dots and arrows on
// one canvas. The general graph library spends seconds on style upkeep and
// per-element caches for thousands of elements; the grid layout already fixes
// every position, so plain canvas paths, one per look, draw the whole graph in
// a few tens of milliseconds.

import {
  edgeEnds,
  edgeWidth,
  fitViewport,
  type Box,
  type EdgeEnds,
  type Extent,
  type GraphEdge,
  type GraphModel,
  type GraphNode,
  type GridLayout,
  type Point,
  type Shape,
  type Viewport,
} from '../../lib/graph';
import { COLORS } from './style';
import { FADE_MS, type GraphView, type HeldPicture } from './view';

const PROCESS_RADIUS = 9;
const BARE_RADIUS = 13;
/** Arrow head length and half width, as the small graphs draw them. */
const ARROW_LENGTH = 8.7;
const ARROW_HALF = 4.35;
/** The circle of a process's connection to itself. */
const LOOP_RADIUS = 8;
/** Length of the arrows from a process to its own host's address. */
const STUB_LENGTH = 34;
/** Below these zoom levels labels are too small to read and are left out. */
const PROCESS_LABEL_ZOOM = 0.7;
const HOST_LABEL_ZOOM = 0.38;
const BARE_LABEL_ZOOM = 0.55;
const EDGE_LABEL_ZOOM = 0.9;
/** Labels of search matches are drawn at any zoom while there are at most this many. */
const MATCH_LABELS = 60;
/** How far (screen pixels) a press may move and still count as a click. */
const CLICK_SLOP = 4;
const FONT = '"Helvetica Neue", Helvetica, Arial, sans-serif';

interface DrawnNode {
  node: GraphNode;
  x: number;
  y: number;
  r: number;
}

interface DrawnEdge {
  edge: GraphEdge;
  ends: EdgeEnds;
  toAddress: boolean;
  both: boolean;
  wide: boolean;
  /** Line width in model units. */
  width: number;
  label?: string;
  /** A process's connection to itself: a small circle beside it. */
  loop?: { x: number; y: number; r: number };
}

/** Elements a refresh removed, as the drawing before drew them. */
interface Ghosts {
  hosts: Array<{ node: GraphNode; box: Box }>;
  nodes: DrawnNode[];
  edges: DrawnEdge[];
}

export interface CanvasGraphViewOptions {
  container: HTMLElement;
  model: GraphModel;
  layout: GridLayout;
  /** The drawing of the answer before: its viewport is kept and what it drew of `fade` fades out. */
  held?: HeldPicture;
  fade?: { nodes: readonly GraphNode[]; edges: readonly GraphEdge[] };
  minZoom: number;
  maxZoom: number;
  /** A click on an element (its id) or on the background (undefined). */
  onTap: (elementId: string | undefined) => void;
}

export class CanvasGraphView implements GraphView {
  private readonly canvas: HTMLCanvasElement;
  private readonly ctx: CanvasRenderingContext2D;
  private readonly container: HTMLElement;
  private readonly hosts: Array<{ node: GraphNode; box: Box }> = [];
  private readonly nodes: DrawnNode[] = [];
  private readonly edges: DrawnEdge[] = [];
  private readonly edgesById = new Map<string, DrawnEdge>();
  private readonly nodesById = new Map<string, DrawnNode>();
  private readonly hostsById = new Map<string, { node: GraphNode; box: Box }>();
  private readonly extent: Extent;
  private readonly layout: GridLayout;
  /** Removed by the last refresh and fading out since `fadeStart`. */
  private ghosts: Ghosts | undefined;
  /** Host label widths in screen pixels at the 10-pixel font of the zoomed-out view. */
  private readonly labelWidths = new Map<string, number>();
  private fadeStart = 0;
  /** The line widths in use, one drawing pass each. */
  private readonly widths: number[];
  private readonly minZoom: number;
  private readonly maxZoom: number;
  private readonly onTap: (elementId: string | undefined) => void;
  private zoom = 1;
  private pan: Point = { x: 0, y: 0 };
  private width = 0;
  private height = 0;
  private ratio = 1;
  private selected: string | undefined;
  private matches: ReadonlySet<string> = new Set<string>();
  private searching = false;
  private frame = 0;
  private readonly resizeObserver: ResizeObserver;
  private readonly cleanup: Array<() => void> = [];

  constructor(options: CanvasGraphViewOptions) {
    const { container, model, layout } = options;
    this.container = container;
    this.minZoom = options.minZoom;
    this.maxZoom = options.maxZoom;
    this.onTap = options.onTap;
    this.extent = layout.extent;
    this.layout = layout;

    for (const n of model.hosts) {
      const box = layout.boxes.get(n.id);
      if (!box) continue;
      const entry = { node: n, box };
      this.hosts.push(entry);
      this.hostsById.set(n.id, entry);
    }
    const addNode = (n: GraphNode, r: number): void => {
      const p = layout.positions.get(n.id);
      if (!p) return;
      const d = { node: n, x: p.x, y: p.y, r };
      this.nodes.push(d);
      this.nodesById.set(n.id, d);
    };
    for (const n of model.processes) addNode(n, PROCESS_RADIUS);
    for (const n of model.bare) addNode(n, BARE_RADIUS);

    const shapeOf = (id: string): Shape | undefined => {
      const n = this.nodesById.get(id);
      if (n) return { x: n.x, y: n.y, kind: n.node.kind === 'bare' ? 'diamond' : 'circle', rx: n.r, ry: n.r };
      const host = this.hostsById.get(id);
      if (host) return { x: host.box.x, y: host.box.y, kind: 'box', rx: host.box.width / 2, ry: host.box.height / 2 };
      return undefined;
    };
    for (const e of model.edges) {
      const source = shapeOf(e.source);
      const target = shapeOf(e.target);
      if (!source || !target) continue;
      const both = e.reverseCount > 0 && e.source !== e.target;
      let ends = edgeEnds(source, target, ARROW_LENGTH, both ? ARROW_LENGTH : 0);
      let loop: DrawnEdge['loop'];
      if (e.source === e.target) {
        // The circle sits up-left of the node; the head enters the node's top.
        const r = LOOP_RADIUS;
        const d = source.rx + 2;
        loop = { x: source.x - d * Math.SQRT1_2, y: source.y - d * Math.SQRT1_2, r };
        const angle = (-95 * Math.PI) / 180;
        const x2 = source.x + source.rx * Math.cos(angle);
        const y2 = source.y + source.rx * Math.sin(angle);
        ends = { x1: loop.x, y1: loop.y, x2, y2, lx1: loop.x, ly1: loop.y, lx2: x2, ly2: y2, ux: -Math.cos(angle), uy: -Math.sin(angle) };
      } else if (!ends && target.kind === 'box') {
        // To the address of the process's own host: a short arrow from the
        // process towards the top right of its box.
        const length = source.rx + STUB_LENGTH;
        const tip: Shape = { kind: 'circle', x: source.x + length * Math.SQRT1_2, y: source.y - length * Math.SQRT1_2, rx: 0, ry: 0 };
        ends = edgeEnds(source, tip, ARROW_LENGTH);
      }
      if (!ends) continue;
      const wide = e.count > 1 || e.reverseCount > 1;
      const drawn: DrawnEdge = { edge: e, ends, toAddress: e.kind !== 'process', both, wide, width: edgeWidth(e) };
      if (loop) drawn.loop = loop;
      if (wide) drawn.label = both ? `${e.count} ⇄ ${e.reverseCount}` : `×${e.count}`;
      this.edges.push(drawn);
      this.edgesById.set(e.id, drawn);
    }

    this.widths = [...new Set(this.edges.map((e) => e.width))].sort((a, b) => a - b);

    this.canvas = document.createElement('canvas');
    this.canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;display:block;touch-action:none;';
    this.canvas.setAttribute('aria-hidden', 'true');
    container.append(this.canvas);
    this.ctx = this.canvas.getContext('2d', { alpha: false })!;
    this.resize();
    this.resizeObserver = new ResizeObserver(() => {
      if (this.resize()) this.redraw();
    });
    this.resizeObserver.observe(container);
    this.listen();
    // Drawn at once, so that the first frame shows the graph; later changes
    // are drawn once per frame.
    // A refreshed answer keeps the viewport of the one before.
    const held = options.held?.renderer === 'canvas' ? options.held : undefined;
    const { zoom, pan } = held ? held.viewport : this.fitted();
    this.zoom = zoom;
    this.pan = pan;
    const ghosts = held && options.fade ? (held.ghosts?.(options.fade.nodes, options.fade.edges) as Ghosts | undefined) : undefined;
    if (ghosts && ghosts.hosts.length + ghosts.nodes.length + ghosts.edges.length > 0) {
      this.ghosts = ghosts;
      this.fadeStart = performance.now();
      container.dataset.fading = String(ghosts.hosts.length + ghosts.nodes.length + ghosts.edges.length);
    }
    this.draw();
  }

  hold(): HeldPicture {
    return {
      renderer: 'canvas',
      viewport: { zoom: this.zoom, pan: { ...this.pan } },
      layout: this.layout,
      ghosts: (nodes, edges): Ghosts => {
        const out: Ghosts = { hosts: [], nodes: [], edges: [] };
        for (const n of nodes) {
          const host = this.hostsById.get(n.id);
          if (host) out.hosts.push(host);
          const drawn = this.nodesById.get(n.id);
          if (drawn) out.nodes.push(drawn);
        }
        for (const e of edges) {
          const drawn = this.edgesById.get(e.id);
          if (drawn) out.edges.push(drawn);
        }
        return out;
      },
    };
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    delete this.container.dataset.fading;
    delete this.container.dataset.viewport;
    this.resizeObserver.disconnect();
    for (const undo of this.cleanup) undo();
    this.canvas.remove();
  }

  /** Shows the whole graph. */
  fit(): void {
    this.setViewport(this.fitted());
  }

  private fitted(): Viewport {
    return fitViewport(this.extent, this.width, this.height, 30, this.minZoom, this.maxZoom);
  }

  /** Zooms by a factor about a point of the view (its centre by default). */
  zoomBy(factor: number, at: Point = { x: this.width / 2, y: this.height / 2 }): void {
    const zoom = clamp(this.zoom * factor, this.minZoom, this.maxZoom);
    const k = zoom / this.zoom;
    this.setViewport({ zoom, pan: { x: at.x - (at.x - this.pan.x) * k, y: at.y - (at.y - this.pan.y) * k } });
  }

  panBy(dx: number, dy: number): void {
    this.setViewport({ zoom: this.zoom, pan: { x: this.pan.x + dx, y: this.pan.y + dy } });
  }

  /** Zooms in to at least 1 and puts the element in the middle of the view. */
  center(elementId: string): void {
    const p = this.positionOf(elementId);
    if (!p) return;
    const zoom = clamp(Math.max(this.zoom, 1), this.minZoom, this.maxZoom);
    this.setViewport({ zoom, pan: { x: this.width / 2 - p.x * zoom, y: this.height / 2 - p.y * zoom } });
  }

  has(elementId: string): boolean {
    return this.nodesById.has(elementId) || this.hostsById.has(elementId) || this.edgesById.has(elementId);
  }

  select(elementId: string | undefined): void {
    if (elementId === this.selected) return;
    this.selected = elementId;
    this.redraw();
  }

  /** Search matches stand out; while a search is on, everything else is faded. */
  highlight(ids: ReadonlySet<string>, searching: boolean): void {
    // A new view is told "no search" at once: nothing to draw again for that.
    const unchanged = !searching && !this.searching && ids.size === 0 && this.matches.size === 0;
    this.matches = ids;
    this.searching = searching;
    if (!unchanged) this.redraw();
  }

  private positionOf(elementId: string): Point | undefined {
    const n = this.nodesById.get(elementId);
    if (n) return n;
    const host = this.hostsById.get(elementId);
    if (host) return host.box;
    const e = this.edgesById.get(elementId);
    if (e) return { x: (e.ends.x1 + e.ends.x2) / 2, y: (e.ends.y1 + e.ends.y2) / 2 };
    return undefined;
  }

  private setViewport(v: Viewport): void {
    this.zoom = v.zoom;
    this.pan = { x: v.pan.x, y: v.pan.y };
    this.redraw();
  }

  /** Matches the canvas to the size of the view; false when that has not changed. */
  private resize(): boolean {
    const width = Math.max(this.container.clientWidth, 1);
    const height = Math.max(this.container.clientHeight, 1);
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    if (width === this.width && height === this.height && ratio === this.ratio) return false;
    this.width = width;
    this.height = height;
    this.ratio = ratio;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    return true;
  }

  private redraw(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // ---- input ---------------------------------------------------------------

  private listen(): void {
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions): void => {
      this.canvas.addEventListener(type, fn as EventListener, opts);
      this.cleanup.push(() => this.canvas.removeEventListener(type, fn as EventListener, opts));
    };
    const local = (e: MouseEvent): Point => {
      const r = this.canvas.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top };
    };

    on(
      'wheel',
      (e) => {
        e.preventDefault();
        const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? this.height : 1;
        const delta = clamp(e.deltaY * unit, -600, 600);
        this.zoomBy(Math.pow(2, -delta / 500), local(e));
      },
      { passive: false },
    );

    // One pointer drags the view, two pinch it; a press that hardly moves is a click.
    const pointers = new Map<number, Point>();
    let press: { start: Point; moved: boolean } | undefined;
    let pinch: { distance: number } | undefined;
    const spread = (): number => {
      const [a, b] = [...pointers.values()];
      return Math.hypot(a!.x - b!.x, a!.y - b!.y);
    };
    on('pointerdown', (e) => {
      if (e.button !== 0) return;
      this.canvas.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, local(e));
      if (pointers.size === 1) press = { start: local(e), moved: false };
      else if (pointers.size === 2) {
        press = undefined;
        pinch = { distance: spread() };
      }
    });
    on('pointermove', (e) => {
      const last = pointers.get(e.pointerId);
      if (!last) {
        this.canvas.style.cursor = this.hit(local(e)) ? 'pointer' : 'default';
        return;
      }
      const p = local(e);
      pointers.set(e.pointerId, p);
      if (pinch && pointers.size === 2) {
        const d = spread();
        const [a, b] = [...pointers.values()];
        this.zoomBy(d / Math.max(pinch.distance, 1), { x: (a!.x + b!.x) / 2, y: (a!.y + b!.y) / 2 });
        pinch.distance = d;
        return;
      }
      if (press && !press.moved && Math.hypot(p.x - press.start.x, p.y - press.start.y) > CLICK_SLOP) {
        press.moved = true;
        this.canvas.style.cursor = 'grabbing';
      }
      if (press?.moved) this.panBy(p.x - last.x, p.y - last.y);
    });
    const release = (e: PointerEvent, click: boolean): void => {
      if (!pointers.delete(e.pointerId)) return;
      if (pointers.size < 2) pinch = undefined;
      if (pointers.size > 0) return;
      const wasClick = click && press && !press.moved;
      press = undefined;
      this.canvas.style.cursor = 'default';
      if (wasClick) this.onTap(this.hit(local(e)));
    };
    on('pointerup', (e) => release(e, true));
    on('pointercancel', (e) => release(e, false));
  }

  /** The topmost element under a point of the view: nodes, then arrows, then host boxes. */
  private hit(at: Point): string | undefined {
    const x = (at.x - this.pan.x) / this.zoom;
    const y = (at.y - this.pan.y) / this.zoom;
    const slop = 3 / this.zoom;
    let best: DrawnNode | undefined;
    let bestD = Infinity;
    for (const n of this.nodes) {
      const d = Math.hypot(n.x - x, n.y - y) - n.r;
      if (d <= slop && d < bestD) {
        best = n;
        bestD = d;
      }
    }
    if (best) return best.node.id;
    const reach = Math.max(4 / this.zoom, 3);
    let edge: DrawnEdge | undefined;
    let edgeD = Infinity;
    for (const e of this.edges) {
      const d = e.loop ? Math.abs(Math.hypot(x - e.loop.x, y - e.loop.y) - e.loop.r) : segmentDistance(x, y, e.ends);
      if (d <= reach && d < edgeD) {
        edge = e;
        edgeD = d;
      }
    }
    if (edge) return edge.edge.id;
    for (let i = this.hosts.length - 1; i >= 0; i--) {
      const { node, box } = this.hosts[i]!;
      if (Math.abs(x - box.x) <= box.width / 2 && Math.abs(y - box.y) <= box.height / 2) return node.id;
    }
    return undefined;
  }

  // ---- drawing -------------------------------------------------------------

  private draw(): void {
    const ctx = this.ctx;
    const z = this.zoom;
    // The viewport for a reader of the page's markup (and its tests).
    this.container.dataset.viewport = `${z.toFixed(4)} ${this.pan.x.toFixed(1)} ${this.pan.y.toFixed(1)}`;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.lineJoin = 'miter';
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.ratio * z, 0, 0, this.ratio * z, this.ratio * this.pan.x, this.ratio * this.pan.y);

    // The part of the graph in view, with room for labels and arrows.
    const margin = 40 / z + 20;
    const view = {
      x1: -this.pan.x / z - margin,
      y1: -this.pan.y / z - margin,
      x2: (this.width - this.pan.x) / z + margin,
      y2: (this.height - this.pan.y) / z + margin,
    };
    const inView = (x: number, y: number): boolean => x >= view.x1 && x <= view.x2 && y >= view.y1 && y <= view.y2;
    const fade = this.searching;
    const px = 1 / z;

    // Host boxes, under everything else.
    const hosts = this.hosts.filter(({ box }) => box.x + box.width / 2 >= view.x1 && box.x - box.width / 2 <= view.x2 && box.y + box.height / 2 >= view.y1 && box.y - box.height / 2 <= view.y2);
    ctx.beginPath();
    // Corners under a pixel or two round nothing that can be seen: plain
    // rectangles cost the path a fraction of the arcs.
    const rounded = 8 * z >= 1.5;
    for (const { box } of hosts) {
      if (rounded) roundRect(ctx, box, 8);
      else ctx.rect(box.x - box.width / 2, box.y - box.height / 2, box.width, box.height);
    }
    ctx.globalAlpha = 0.45;
    ctx.fillStyle = COLORS.host;
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.lineWidth = Math.max(1.5, px);
    ctx.strokeStyle = COLORS.hostBorder;
    ctx.stroke();
    this.drawGhosts();

    // Arrows: one path per look; selected and incident ones again on top.
    const selectedNode = this.selected && !this.edgesById.has(this.selected) ? this.selected : undefined;
    const visible = this.edges.filter(({ ends }) => !(Math.max(ends.x1, ends.x2) < view.x1 || Math.min(ends.x1, ends.x2) > view.x2 || Math.max(ends.y1, ends.y2) < view.y1 || Math.min(ends.y1, ends.y2) > view.y2));
    ctx.globalAlpha = fade ? 0.15 : 1;
    for (const toAddress of [false, true]) {
      for (const width of this.widths) {
        const list = visible.filter((e) => e.toAddress === toAddress && e.width === width);
        this.strokeEdges(list, toAddress ? COLORS.address : COLORS.link, width, toAddress);
      }
    }
    ctx.globalAlpha = 1;
    // Changes since the previous answer, over the rest.
    const changeWidth = Math.max(2.5, 2 * px);
    for (const change of ['added', 'removed'] as const) {
      const list = visible.filter((e) => e.edge.change === change);
      const color = change === 'added' ? COLORS.added : COLORS.removed;
      this.strokeEdges(list.filter((e) => !e.toAddress), color, changeWidth, change === 'removed');
      this.strokeEdges(list.filter((e) => e.toAddress), color, changeWidth, true);
    }
    const marked = visible.filter((e) => e.edge.id === this.selected || (selectedNode !== undefined && (e.edge.source === selectedNode || e.edge.target === selectedNode)));
    // Zoomed out they keep a width that stands out from the rest.
    const markedWidth = Math.max(2.5, 2 * px);
    this.strokeEdges(marked.filter((e) => !e.toAddress), COLORS.selected, markedWidth, false);
    this.strokeEdges(marked.filter((e) => e.toAddress), COLORS.selected, markedWidth, true);

    // Processes and bare addresses.
    const nodes = this.nodes.filter((n) => inView(n.x, n.y));
    const dim = fade ? nodes.filter((n) => !this.matches.has(n.node.id)) : [];
    const lit = fade ? nodes.filter((n) => this.matches.has(n.node.id)) : nodes;
    for (const [group, alpha] of [
      [dim, 0.15],
      [lit, 1],
    ] as const) {
      ctx.globalAlpha = alpha;
      ctx.beginPath();
      if (PROCESS_RADIUS * z >= 2) {
        for (const n of group) {
          if (n.node.kind !== 'process') continue;
          ctx.moveTo(n.x + n.r, n.y);
          ctx.arc(n.x, n.y, n.r, 0, 2 * Math.PI);
        }
      } else {
        // A few pixels across: squares look the same and cost far less. They
        // keep at least a pixel so that the processes stay visible.
        const r = Math.max(PROCESS_RADIUS, px);
        for (const n of group) if (n.node.kind === 'process') ctx.rect(n.x - r, n.y - r, 2 * r, 2 * r);
      }
      ctx.fillStyle = COLORS.process;
      ctx.fill();
      ctx.beginPath();
      for (const n of group) if (n.node.kind === 'bare') diamond(ctx, n.x, n.y, n.r);
      ctx.fillStyle = COLORS.bare;
      ctx.fill();
      ctx.setLineDash([Math.max(4, 4 * px), Math.max(3, 3 * px)]);
      ctx.lineWidth = Math.max(2, px);
      ctx.strokeStyle = COLORS.bareBorder;
      ctx.stroke();
      ctx.setLineDash([]);
    }
    ctx.globalAlpha = 1;
    const ring = (list: DrawnNode[], color: string): void => {
      if (list.length === 0) return;
      ctx.beginPath();
      for (const n of list) {
        if (n.node.kind === 'bare') diamond(ctx, n.x, n.y, n.r + 1);
        else {
          ctx.moveTo(n.x + n.r + 1, n.y);
          ctx.arc(n.x, n.y, n.r + 1, 0, 2 * Math.PI);
        }
      }
      ctx.lineWidth = Math.max(4, 2 * px);
      ctx.strokeStyle = color;
      ctx.stroke();
    };
    if (this.matches.size > 0) ring(lit.filter((n) => this.matches.has(n.node.id)), COLORS.match);
    ring(nodes.filter((n) => n.node.change === 'added'), COLORS.added);
    ring(nodes.filter((n) => n.node.change === 'removed'), COLORS.removed);
    const sel = selectedNode ? this.nodesById.get(selectedNode) : undefined;
    if (sel) ring([sel], COLORS.selected);
    const selHost = selectedNode ? this.hostsById.get(selectedNode) : undefined;
    if (selHost) {
      ctx.beginPath();
      roundRect(ctx, selHost.box, 8);
      ctx.lineWidth = Math.max(4, 2 * px);
      ctx.strokeStyle = COLORS.selected;
      ctx.stroke();
    }

    // Labels.
    ctx.textAlign = 'center';
    ctx.fillStyle = '#2b3a55';
    if (z >= HOST_LABEL_ZOOM) {
      ctx.font = `bold 13px ${FONT}`;
      ctx.textBaseline = 'bottom';
      for (const { node, box } of hosts) ctx.fillText(node.label, box.x, box.y - box.height / 2 - 4);
    } else {
      // Zoomed out, the host names are what tells the boxes apart: each goes
      // inside the top of its box at a small but readable size (10 pixels,
      // down to 7 for a long name), or not at all when it does not fit.
      const font = (size: number): string => `bold ${size * px}px ${FONT}`;
      ctx.font = font(10);
      ctx.textBaseline = 'top';
      ctx.lineWidth = 3 * px;
      ctx.strokeStyle = '#ffffff';
      ctx.lineJoin = 'round';
      for (const { node, box } of hosts) {
        // Width of the label at 10 pixels, measured once per label.
        let width = this.labelWidths.get(node.label);
        if (width === undefined) {
          width = ctx.measureText(node.label).width / px;
          this.labelWidths.set(node.label, width);
        }
        const size = Math.min(10, (10 * box.width * 0.95) / (width * px));
        if (size < 7) continue;
        if (size < 10) ctx.font = font(size);
        const y = box.y - box.height / 2 + 3 * px;
        ctx.strokeText(node.label, box.x, y);
        ctx.fillText(node.label, box.x, y);
        if (size < 10) ctx.font = font(10);
      }
    }
    ctx.textBaseline = 'top';
    if (z >= EDGE_LABEL_ZOOM) {
      ctx.font = `9px ${FONT}`;
      ctx.textBaseline = 'middle';
      for (const e of visible) {
        if (!e.label) continue;
        const x = (e.ends.x1 + e.ends.x2) / 2;
        const y = (e.ends.y1 + e.ends.y2) / 2;
        const w = ctx.measureText(e.label).width;
        ctx.globalAlpha = fade ? 0.15 : 0.8;
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(x - w / 2 - 1, y - 6, w + 2, 12);
        ctx.globalAlpha = fade ? 0.15 : 1;
        ctx.fillStyle = '#44506a';
        ctx.fillText(e.label, x, y);
      }
      ctx.globalAlpha = 1;
      ctx.textBaseline = 'top';
    }
    if (z >= BARE_LABEL_ZOOM) {
      ctx.font = `11px ${FONT}`;
      ctx.fillStyle = '#7a4300';
      for (const n of nodes) if (n.node.kind === 'bare') ctx.fillText(n.node.label, n.x, n.y + n.r + 3);
    }
    if (z >= PROCESS_LABEL_ZOOM) {
      ctx.font = `10px ${FONT}`;
      ctx.fillStyle = '#000000';
      for (const group of [dim, lit]) {
        ctx.globalAlpha = group === dim ? 0.15 : 1;
        for (const n of group) if (n.node.kind === 'process') ctx.fillText(n.node.label, n.x, n.y + n.r + 1);
      }
      ctx.globalAlpha = 1;
    } else {
      // Zoomed out: only what the user picked or searched for is named, at a readable size.
      const named = new Set<DrawnNode>();
      if (sel) named.add(sel);
      if (fade && this.matches.size <= MATCH_LABELS) for (const n of lit) named.add(n);
      if (named.size > 0) {
        const size = 11 / z;
        ctx.font = `bold ${size}px ${FONT}`;
        ctx.lineWidth = 3 / z;
        ctx.strokeStyle = '#ffffff';
        ctx.fillStyle = '#000000';
        ctx.lineJoin = 'round';
        for (const n of named) {
          ctx.strokeText(n.node.label, n.x, n.y + n.r + 2 / z);
          ctx.fillText(n.node.label, n.x, n.y + n.r + 2 / z);
        }
      }
    }
  }

  /** What the last refresh removed, fading out where it was; frames follow until it is gone. */
  private drawGhosts(): void {
    const ghosts = this.ghosts;
    if (!ghosts) return;
    const left = 1 - (performance.now() - this.fadeStart) / FADE_MS;
    if (left <= 0) {
      this.ghosts = undefined;
      delete this.container.dataset.fading;
      return;
    }
    const ctx = this.ctx;
    const px = 1 / this.zoom;
    ctx.globalAlpha = 0.45 * left;
    ctx.beginPath();
    for (const { box } of ghosts.hosts) ctx.rect(box.x - box.width / 2, box.y - box.height / 2, box.width, box.height);
    ctx.fillStyle = COLORS.host;
    ctx.fill();
    ctx.globalAlpha = left;
    ctx.lineWidth = Math.max(1.5, px);
    ctx.strokeStyle = COLORS.hostBorder;
    ctx.stroke();
    this.strokeEdges(ghosts.edges.filter((e) => !e.toAddress), COLORS.link, 1.5, false);
    this.strokeEdges(ghosts.edges.filter((e) => e.toAddress), COLORS.address, 1.5, true);
    ctx.beginPath();
    for (const n of ghosts.nodes) {
      if (n.node.kind === 'bare') diamond(ctx, n.x, n.y, n.r);
      else {
        ctx.moveTo(n.x + n.r, n.y);
        ctx.arc(n.x, n.y, n.r, 0, 2 * Math.PI);
      }
    }
    ctx.fillStyle = COLORS.process;
    ctx.fill();
    ctx.globalAlpha = 1;
    this.redraw();
  }

  /** Lines and arrow heads of a set of arrows in one look. */
  private strokeEdges(list: DrawnEdge[], color: string, width: number, toAddress: boolean): void {
    if (list.length === 0) return;
    const ctx = this.ctx;
    const px = 1 / this.zoom;
    ctx.beginPath();
    for (const { ends, loop } of list) {
      if (loop) {
        ctx.moveTo(loop.x + loop.r, loop.y);
        ctx.arc(loop.x, loop.y, loop.r, 0, 2 * Math.PI);
      } else {
        ctx.moveTo(ends.lx1, ends.ly1);
        ctx.lineTo(ends.lx2, ends.ly2);
      }
    }
    // Zoomed out, lines stay faintly visible and dashes keep a size that can
    // be seen (and drawn: dashes of a model-unit size would number millions).
    ctx.lineWidth = Math.max(width, px / 2);
    ctx.strokeStyle = color;
    if (toAddress) ctx.setLineDash([Math.max(6, 6 * px), Math.max(3, 3 * px)]);
    ctx.stroke();
    ctx.setLineDash([]);
    // Heads: a triangle at the target (with a bar behind it for a bare
    // address), and one at the source for connections seen from both ends.
    ctx.beginPath();
    for (const e of list) {
      const { x1, y1, x2, y2, ux, uy } = e.ends;
      triangle(ctx, x2, y2, ux, uy);
      if (e.both) triangle(ctx, x1, y1, -ux, -uy);
    }
    ctx.fillStyle = color;
    ctx.fill();
    if (toAddress) {
      ctx.beginPath();
      for (const { ends } of list) {
        const bx = ends.x2 - ends.ux * (ARROW_LENGTH * 1.55);
        const by = ends.y2 - ends.uy * (ARROW_LENGTH * 1.55);
        ctx.moveTo(bx - ends.uy * ARROW_HALF, by + ends.ux * ARROW_HALF);
        ctx.lineTo(bx + ends.uy * ARROW_HALF, by - ends.ux * ARROW_HALF);
      }
      ctx.lineWidth = Math.max(2.5, px);
      ctx.stroke();
    }
  }
}

function triangle(ctx: CanvasRenderingContext2D, x: number, y: number, ux: number, uy: number): void {
  const bx = x - ux * ARROW_LENGTH;
  const by = y - uy * ARROW_LENGTH;
  ctx.moveTo(x, y);
  ctx.lineTo(bx - uy * ARROW_HALF, by + ux * ARROW_HALF);
  // Filling closes the outline; closePath on each of thousands of sub-paths
  // makes the browser's path work grow far faster than their number.
  ctx.lineTo(bx + uy * ARROW_HALF, by - ux * ARROW_HALF);
}

function diamond(ctx: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  ctx.moveTo(x, y - r);
  ctx.lineTo(x + r, y);
  ctx.lineTo(x, y + r);
  ctx.lineTo(x - r, y);
  ctx.closePath();
}

function roundRect(ctx: CanvasRenderingContext2D, box: Box, radius: number): void {
  const x = box.x - box.width / 2;
  const y = box.y - box.height / 2;
  ctx.moveTo(x + radius, y);
  ctx.arcTo(x + box.width, y, x + box.width, y + box.height, radius);
  ctx.arcTo(x + box.width, y + box.height, x, y + box.height, radius);
  ctx.arcTo(x, y + box.height, x, y, radius);
  // Back at the start, on a straight side: no closePath, which costs far
  // more than its share once a path holds a thousand boxes.
  ctx.arcTo(x, y, x + box.width, y, radius);
}

function segmentDistance(x: number, y: number, e: EdgeEnds): number {
  const dx = e.x2 - e.x1;
  const dy = e.y2 - e.y1;
  const len2 = dx * dx + dy * dy;
  const t = len2 > 0 ? clamp(((x - e.x1) * dx + (y - e.y1) * dy) / len2, 0, 1) : 0;
  return Math.hypot(x - (e.x1 + t * dx), y - (e.y1 + t * dy));
}

function clamp(n: number, lo: number, hi: number): number {
  return Math.min(Math.max(n, lo), hi);
}
