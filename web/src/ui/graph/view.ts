// What the topology page asks of a graph drawing, whichever renderer draws it:
// the graph library for small graphs, a canvas of our own for large ones.

import type { GraphEdge, GraphNode, GridLayout, Point, Viewport } from '../../lib/graph';

export interface GraphView {
  /** Whether an element (node, host group or edge) with this id is drawn. */
  has(elementId: string): boolean;
  /** Marks one element as selected (undefined: none). */
  select(elementId: string | undefined): void;
  /** Zooms in to at least 1 and puts the element in the middle of the view. */
  center(elementId: string): void;
  /** Search matches stand out; `searching` is false when the search is empty. */
  highlight(ids: ReadonlySet<string>, searching: boolean): void;
  /** Zooms by a factor about the middle of the view. */
  zoomBy(factor: number): void;
  panBy(dx: number, dy: number): void;
  /** Shows the whole graph. */
  fit(): void;
  /** What a drawing of the next answer keeps of this one: the viewport and the places. */
  hold(): HeldPicture;
  destroy(): void;
}

/** A click on an element (its id) or on the background (undefined). */
export type TapHandler = (elementId: string | undefined) => void;

/** A drawing's viewport and places, handed to the drawing of a refreshed answer. */
export interface HeldPicture {
  renderer: 'canvas' | 'library';
  viewport: Viewport;
  /** The grid layout drawn, when the places came from one. */
  layout?: GridLayout;
  /** Every node's place (host groups included), for drawings laid out by force. */
  positions?: Map<string, Point>;
  /** The elements of the drawing that a refresh removed, as they were drawn, for fading them out. */
  ghosts?: (nodes: readonly GraphNode[], edges: readonly GraphEdge[]) => unknown;
}

/** How long removed elements take to fade out after a refresh. */
export const FADE_MS = 900;
