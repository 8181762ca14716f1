// Picks the renderer for a topology graph by its size.

import type { ElementDefinition } from 'cytoscape';
import { graphStats, gridLayout, toElements, type GraphModel } from '../../lib/graph';
import { CanvasGraphView } from './canvas-view';
import { LibraryGraphView, MAX_ZOOM, MIN_ZOOM } from './library-view';
import type { GraphView, TapHandler } from './view';

export type { GraphView, TapHandler } from './view';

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
}

export function createGraphView(model: GraphModel, options: CreateGraphViewOptions): GraphView {
  const { container, onTap, arrivedAt } = options;
  const stats = graphStats(model);
  const large = stats.processes + stats.edges > LARGE_GRAPH;
  if (!options.grouped && stats.processes > 0 && stats.processes <= FORCE_LAYOUT_LIMIT) {
    return new LibraryGraphView({ container, elements: toElements(model) as ElementDefinition[], large, onTap });
  }
  // Groups without processes inside are small: packed closer.
  const layout = options.grouped ? gridLayout(model, { gap: 32 }) : gridLayout(model);
  if (large || options.grouped) {
    // Large graphs: hosts as boxes behind their processes on a canvas of
    // our own, placed by the grid layout.
    performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
    return new CanvasGraphView({ container, model, layout, minZoom: MIN_ZOOM, maxZoom: MAX_ZOOM, onTap });
  }
  // Positions computed up front and given with the elements.
  const elements = toElements(model, { positions: layout.positions }) as ElementDefinition[];
  // The page's own share of the work, apart from the graph library's.
  performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
  return new LibraryGraphView({ container, elements, large, extent: layout.extent, onTap });
}
