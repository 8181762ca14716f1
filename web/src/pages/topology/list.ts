// The topology as a list: hosts, their processes and the far end of every
// arrow, for reading without the graph (and for screen readers).

import { plural } from '../../lib/format';
import type { GraphNode } from '../../lib/graph';
import { fill, h } from '../../ui/dom';
import type { ElementLinks, TopologyState } from './state';

const LIST_VIEW_LIMIT = 2000;

/** Fills the list when it is open; a closed list costs nothing. */
export function renderList(listView: HTMLDetailsElement, body: HTMLElement, state: TopologyState, links: ElementLinks): void {
  if (!listView.open) return;
  const m = state.model;
  if (!m || !state.view) {
    fill(body, h('p', { class: 'muted' }, 'The graph is not loaded yet.'));
    return;
  }
  let budget = LIST_VIEW_LIMIT;
  const byParent = new Map<string, GraphNode[]>();
  for (const p of m.processes) {
    const list = byParent.get(p.parent ?? '') ?? [];
    list.push(p);
    byParent.set(p.parent ?? '', list);
  }
  // Each process with the other ends of its connections.
  const targetsOf = new Map<string, Array<{ other: string; arrow: string }>>();
  const link = (from: string, other: string, arrow: string): void => {
    const list = targetsOf.get(from) ?? [];
    list.push({ other, arrow });
    targetsOf.set(from, list);
  };
  for (const e of m.edges) {
    if (e.reverseCount > 0) {
      link(e.source, e.target, '⇄');
      link(e.target, e.source, '⇄');
    } else {
      link(e.source, e.target, '→');
    }
  }
  const sections = m.hosts.map((host) => {
    const procs = byParent.get(host.id) ?? [];
    const shown = procs.slice(0, Math.max(budget, 0));
    budget -= shown.length;
    return h(
      'section',
      { class: 'host-list' },
      h('h3', null, links.button(host.id, host.host), h('span', { class: 'muted small' }, ` · ${plural(procs.length, 'process', 'processes')}`)),
      shown.length === 0
        ? null
        : h(
            'ul',
            null,
            shown.map((p) => {
              const targets = targetsOf.get(p.id) ?? [];
              return h(
                'li',
                null,
                links.button(p.id, p.label),
                targets.length === 0 ? null : h('ul', { class: 'targets' }, targets.map((t) => h('li', null, `${t.arrow} `, links.button(t.other)))),
              );
            }),
          ),
    );
  });
  const bare =
    m.bare.length === 0
      ? null
      : h('section', { class: 'host-list' }, h('h3', null, 'Host addresses without scan result'), h('ul', null, m.bare.map((b) => h('li', null, links.button(b.id, b.host)))));
  fill(
    body,
    ...sections,
    bare ?? '',
    budget < 0 || m.processes.length > LIST_VIEW_LIMIT ? h('p', { class: 'muted' }, `The list stops after ${LIST_VIEW_LIMIT} processes; use the search.`) : '',
  );
}
