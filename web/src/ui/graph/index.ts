// Picks the renderer for a topology graph by its size.

import type { ElementDefinition } from 'cytoscape';
import { graphStats, gridLayout, toElements, type GraphEdge, type GraphModel, type GraphNode, type Point } from '../../lib/graph';
import { holdGridLayout, placeNearPeers } from '../../lib/graph-hold';
import { CanvasGraphView } from './canvas-view';
import { LibraryGraphView, MAX_ZOOM, MIN_ZOOM } from './library-view';
import type { GraphView, HeldPicture, TapHandler } from './view';

export type { GraphView, HeldPicture, TapHandler } from './view';
export { FADE_MS } from './view';

/** Above this many processes the force layout is skipped for the grid layout. */
export const FORCE_LAYOUT_LIMIT = 400;
/**
 * Above this many elements the grid-laid-out graph is drawn on a plain canvas
 * rather than by the graph library.
 */
export const LARGE_GRAPH = 1500;

export interface CreateGraphViewOptions {
  container: HTMLElement;
  onTap: TapHandler;
  /** When the data arrived (performance.now()), for the page's own timing mark. */
  arrivedAt: number;
  /**
   * Grouped views (host map, names): the packed grid of groups on the canvas,
   * whatever the size: no force layout over many groups, and the canvas
   * draws group boxes and their edges faster than the graph library.
   */
  grouped?: boolean;
  /**
   * A refresh of the same view: the drawing before, whose viewport and
   * places are kept (new nodes go near their peers), and what the refresh
   * removed from it, which fades out where it was.
   */
  previous?: { held: HeldPicture; removed: { nodes: readonly GraphNode[]; edges: readonly GraphEdge[] } };
}

export function createGraphView(model: GraphModel, options: CreateGraphViewOptions): GraphView {
  const { container, onTap, arrivedAt, previous } = options;
  const stats = graphStats(model);
  const large = stats.processes + stats.edges > LARGE_GRAPH;
  const heldLibrary = previous?.held.renderer === 'library' ? previous.held.positions : undefined;
  if (!options.grouped && stats.processes > 0 && heldLibrary && !large) {
    // Refreshed: the places of before, no layout run.
    const positions = placeNearPeers(model, heldLibrary);
    return new LibraryGraphView({
      container,
      elements: toElements(model, { positions }) as ElementDefinition[],
      large,
      onTap,
      viewport: previous!.held.viewport,
      fading: fadingElements(model, previous!.removed, heldLibrary),
    });
  }
  if (!options.grouped && stats.processes > 0 && stats.processes <= FORCE_LAYOUT_LIMIT) {
    return new LibraryGraphView({ container, elements: toElements(model) as ElementDefinition[], large, onTap });
  }
  // Groups without processes inside are small: packed closer.
  const gap = options.grouped ? { gap: 32 } : {};
  const held = previous?.held.layout ? previous.held : undefined;
  const layout = held?.layout ? holdGridLayout(model, held.layout, gap) : gridLayout(model, gap);
  if (large || options.grouped) {
    // Large graphs: hosts as boxes behind their processes on a canvas of
    // our own, placed by the grid layout.
    performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
    return new CanvasGraphView({
      container,
      model,
      layout,
      minZoom: MIN_ZOOM,
      maxZoom: MAX_ZOOM,
      onTap,
      ...(held ? { held, fade: previous!.removed } : {}),
    });
  }
  // Positions computed up front and given with the elements.
  const elements = toElements(model, { positions: layout.positions }) as ElementDefinition[];
  // The page's own share of the work, apart from the graph library's.
  performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
  return new LibraryGraphView({ container, elements, large, extent: layout.extent, onTap });
}

/** The removed elements at their places before, for the graph library to fade out. */
function fadingElements(
  model: GraphModel,
  removed: { nodes: readonly GraphNode[]; edges: readonly GraphEdge[] },
  positions: ReadonlyMap<string, Point>,
): ElementDefinition[] {
  const hosts = removed.nodes.filter((n) => n.kind === 'host');
  const placed = new Set(removed.nodes.map((n) => n.id));
  // An edge needs both its ends in the drawing.
  const present = new Set(placed);
  for (const list of [model.hosts, model.processes, model.bare]) for (const n of list) present.add(n.id);
  return toElements(
    {
      hosts,
      processes: removed.nodes.filter((n) => n.kind === 'process'),
      bare: removed.nodes.filter((n) => n.kind === 'bare'),
      edges: removed.edges.filter((e) => present.has(e.source) && present.has(e.target)),
      byApiId: new Map(),
      droppedEdges: 0,
    },
    { positions: new Map([...positions].filter(([id]) => placed.has(id))) },
  ) as ElementDefinition[];
}
