// The drawing of small and medium topology graphs by the graph library: placed
// by its force layout, or at positions given with the elements (grid layout).

import cytoscape, { type Core, type ElementDefinition, type NodeSingular } from 'cytoscape';
import fcose from 'cytoscape-fcose';
import { fitViewport, type Extent, type Point, type Viewport } from '../../lib/graph';
import { graphStyle } from './style';
import { FADE_MS, type GraphView, type HeldPicture, type TapHandler } from './view';

cytoscape.use(fcose);

export const MIN_ZOOM = 0.02;
export const MAX_ZOOM = 4;

export interface LibraryGraphViewOptions {
  container: HTMLElement;
  elements: ElementDefinition[];
  /** Large graphs: no dragging, edges hidden while the view moves, faded search off. */
  large: boolean;
  /** The grid layout's extent when positions come with the elements; unset: force layout. */
  extent?: Extent;
  /**
   * A refreshed answer: every node comes with its position (kept or placed
   * near its peers), the viewport is the one before, no layout runs.
   */
  viewport?: Viewport;
  /** Elements the refresh removed, at their places, to fade out. */
  fading?: ElementDefinition[];
  onTap: TapHandler;
}

export class LibraryGraphView implements GraphView {
  private readonly cy: Core;
  private readonly large: boolean;
  /** What the grid layout covers; unset when the force layout placed the nodes. */
  private readonly extent: Extent | undefined;

  constructor(options: LibraryGraphViewOptions) {
    const { large } = options;
    this.large = large;
    this.extent = options.extent;
    const cy = cytoscape({
      container: options.container,
      style: graphStyle(large),
      elements: options.elements,
      layout: { name: 'null' },
      autoungrabify: large,
      minZoom: MIN_ZOOM,
      maxZoom: MAX_ZOOM,
      wheelSensitivity: 0.3,
      boxSelectionEnabled: false,
      textureOnViewport: false,
      hideEdgesOnViewport: large,
      motionBlur: false,
      pixelRatio: large ? 1 : 'auto',
    });
    cy.on('tap', (event) => options.onTap(event.target === cy ? undefined : event.target.id()));
    this.cy = cy;
    const container = options.container;
    const showViewport = (): void => {
      const pan = cy.pan();
      // The viewport for a reader of the page's markup (and its tests).
      container.dataset.viewport = `${cy.zoom().toFixed(4)} ${pan.x.toFixed(1)} ${pan.y.toFixed(1)}`;
    };
    cy.on('viewport', showViewport);
    if (options.fading && options.fading.length > 0) {
      const fading = cy.add(options.fading.map((def) => ({ ...def, classes: `${def.classes ?? ''} vanishing` })));
      let left = fading.length;
      container.dataset.fading = String(left);
      fading.forEach((ele) => {
        ele.animate({ style: { opacity: 0 } }, {
          duration: FADE_MS,
          complete: () => {
            if (cy.destroyed()) return;
            ele.remove();
            if (--left === 0) delete container.dataset.fading;
          },
        });
      });
    }
    if (options.viewport) {
      cy.viewport({ zoom: options.viewport.zoom, pan: { ...options.viewport.pan } });
    } else if (this.extent) {
      // The layout knows what it covers; measuring every element instead
      // (the library's fit) would take longer than drawing them.
      this.fit();
    } else {
      cy.layout({
        name: 'fcose',
        quality: 'default',
        randomize: true,
        animate: false,
        fit: true,
        padding: 30,
        nodeDimensionsIncludeLabels: true,
        packComponents: true,
        nodeRepulsion: () => 6500,
        idealEdgeLength: () => 90,
        nestingFactor: 0.15,
        tile: true,
      } as cytoscape.LayoutOptions).run();
    }
    showViewport();
  }

  has(elementId: string): boolean {
    const el = this.cy.getElementById(elementId);
    return !el.empty() && !el.hasClass('vanishing');
  }

  hold(): HeldPicture {
    const cy = this.cy;
    const positions = new Map<string, Point>();
    cy.nodes().forEach((n) => {
      if (!n.hasClass('vanishing')) positions.set(n.id(), { ...n.position() });
    });
    return { renderer: 'library', viewport: { zoom: cy.zoom(), pan: { ...cy.pan() } }, positions };
  }

  select(elementId: string | undefined): void {
    const cy = this.cy;
    cy.batch(() => {
      cy.elements(':selected').unselect();
      cy.edges('.incident').removeClass('incident');
      if (elementId === undefined) return;
      const el = cy.getElementById(elementId);
      el.select();
      if (el.isNode()) (el as NodeSingular).connectedEdges().addClass('incident');
    });
  }

  center(elementId: string): void {
    const el = this.cy.getElementById(elementId);
    if (el.empty()) return;
    this.cy.zoom(Math.max(this.cy.zoom(), 1));
    this.cy.center(el);
  }

  highlight(ids: ReadonlySet<string>, searching: boolean): void {
    const cy = this.cy;
    cy.batch(() => {
      cy.elements('.faded, .match').removeClass('faded match');
      if (!searching) return;
      // Small graphs fade what does not match; in large ones restyling every
      // element would cost more than it shows, so only the matches stand out.
      if (!this.large) cy.elements('node.process, node.bare, edge').addClass('faded');
      for (const elementId of ids) cy.getElementById(elementId).removeClass('faded').addClass('match');
    });
  }

  zoomBy(factor: number): void {
    const cy = this.cy;
    const level = Math.min(Math.max(cy.zoom() * factor, cy.minZoom()), cy.maxZoom());
    cy.zoom({ level, renderedPosition: { x: cy.width() / 2, y: cy.height() / 2 } });
  }

  panBy(dx: number, dy: number): void {
    this.cy.panBy({ x: dx, y: dy });
  }

  fit(): void {
    const cy = this.cy;
    if (this.extent) cy.viewport(fitViewport(this.extent, cy.width(), cy.height(), 30, cy.minZoom(), cy.maxZoom()));
    else cy.fit(undefined, 30);
  }

  destroy(): void {
    const container = this.cy.container();
    if (container) {
      delete container.dataset.fading;
      delete container.dataset.viewport;
    }
    this.cy.destroy();
  }
}
