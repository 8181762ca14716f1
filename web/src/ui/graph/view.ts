// What the topology page asks of a graph drawing, whichever renderer draws it:
// the graph library for small graphs, a canvas of our own for large ones.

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
  destroy(): void;
}

/** A click on an element (its id) or on the background (undefined). */
export type TapHandler = (elementId: string | undefined) => void;
