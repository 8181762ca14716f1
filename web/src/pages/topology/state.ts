// What the parts of the topology page share: the graph on screen, the scan
// answer for the details, and the selection.

import type { Cluster } from '../../api/types';
import type { GraphIndex, GraphModel } from '../../lib/graph';
import type { GraphChanges } from '../../lib/graph-diff';
import type { LevelView } from '../../lib/graph-level';
import type { ScanIndex } from '../../lib/scan';
import { h } from '../../ui/dom';
import type { GraphView } from '../../ui/graph';

export type ScanState = { state: 'waiting' } | { state: 'failed'; error: string } | { state: 'done'; index: ScanIndex };

export interface TopologyState {
  cluster?: Cluster;
  /** The whole graph of the last answer. */
  model?: GraphModel;
  fullIndex?: GraphIndex;
  /** What is drawn: the view of the chosen level. */
  drawn?: LevelView;
  graphIndex?: GraphIndex;
  /** The last answer that differed from the one shown, and what changed since. */
  previous?: GraphModel;
  previousAt?: Date;
  changes?: GraphChanges;
  /** The drawing; unset until the first graph arrived. */
  view?: GraphView;
  scan: ScanState;
  selectedId?: string;
}

/** Buttons that select a graph element, and the text naming one. */
export class ElementLinks {
  constructor(
    private readonly state: TopologyState,
    private readonly onSelect: (elementId: string) => void,
  ) {}

  label(elementId: string): string {
    return this.state.graphIndex?.nodes.get(elementId)?.label ?? this.state.fullIndex?.nodes.get(elementId)?.label ?? elementId;
  }

  button(elementId: string, text: string = this.label(elementId)): HTMLElement {
    const b = h('button', { type: 'button', class: 'link-button' }, text);
    b.addEventListener('click', () => this.onSelect(elementId));
    return b;
  }
}
