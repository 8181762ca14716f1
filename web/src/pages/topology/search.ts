// The process search of the topology page: matches stand out in the graph and
// are listed in the side panel; Enter selects the first one.

import { plural } from '../../lib/format';
import { searchProcesses, type GraphNode } from '../../lib/graph';
import { fill, h } from '../../ui/dom';
import type { ElementLinks, TopologyState } from './state';

const SEARCH_RESULTS_SHOWN = 50;

export interface ProcessSearchOptions {
  input: HTMLInputElement;
  count: HTMLElement;
  panel: HTMLElement;
  state: TopologyState;
  links: ElementLinks;
  /** Selects an element and brings it into view. */
  select: (elementId: string) => void;
  /** The search text changed (for the address bar). */
  onChange?: () => void;
}

export class ProcessSearch {
  private timer: number | undefined;

  constructor(private readonly options: ProcessSearchOptions) {
    const { input } = options;
    input.addEventListener('input', () => {
      window.clearTimeout(this.timer);
      this.timer = window.setTimeout(() => {
        this.apply();
        options.onChange?.();
      }, 150);
    });
    input.addEventListener('keydown', (event) => {
      const model = options.state.model;
      if (event.key !== 'Enter' || !model) return;
      event.preventDefault();
      window.clearTimeout(this.timer);
      this.apply();
      const first = searchProcesses(model, input.value, this.detailsOf, 1).matches[0];
      if (first) options.select(first.id);
    });
  }

  /** Name and command line from the scan answer, when it is there. */
  private readonly detailsOf = (n: GraphNode): { name?: string; cmdline?: string } | undefined => {
    const scan = this.options.state.scan;
    if (scan.state !== 'done' || !n.apiId) return undefined;
    const p = scan.index.processes.get(n.apiId);
    return p ? { name: p.info.name, cmdline: p.info.cmdline } : undefined;
  };

  /** Runs the search again over the graph on screen. */
  apply(): void {
    const { input, count, panel, state, links } = this.options;
    const { model, view } = state;
    if (!view || !model) return;
    const q = input.value.trim();
    const { matches, total } = searchProcesses(model, q, this.detailsOf, SEARCH_RESULTS_SHOWN);
    const ids = new Set<string>();
    if (q) {
      // Every match is highlighted, not only those listed.
      for (const m of searchProcesses(model, q, this.detailsOf, Number.MAX_SAFE_INTEGER).matches) ids.add(m.id);
    }
    // A process drawn as its host or its name group lights that up.
    const shownAs = state.drawn?.shownAs;
    const drawnIds = shownAs ? new Set([...ids].map((id) => shownAs.get(id) ?? id)) : ids;
    view.highlight(drawnIds, q !== '');
    if (!q) {
      count.textContent = '';
      panel.hidden = true;
      return;
    }
    count.textContent = total === 0 ? 'no match' : plural(total, 'match', 'matches');
    panel.hidden = false;
    fill(
      panel,
      h('h2', { id: 'results-title' }, `Search results (${total})`),
      total === 0
        ? h('p', { class: 'muted' }, `No process matches “${q}”.`)
        : h(
            'ul',
            { class: 'results' },
            matches.map((m) => h('li', null, links.button(m.id, m.label), h('span', { class: 'muted small' }, ` on ${m.host}`))),
          ),
      total > matches.length ? h('p', { class: 'muted small' }, `Showing ${matches.length} of ${total}.`) : null,
    );
  }

  stop(): void {
    window.clearTimeout(this.timer);
  }
}
