// The side panels of the topology page: the details of the selected element
// and the hosts the scan could not reach.

import type { ConnectionInfo } from '../../api/types';
import { createTimeMs, formatAddr, formatAge, formatCreateTime, formatPercent, plural, socketFamily, socketType } from '../../lib/format';
import { hostElementId, processElementId } from '../../lib/graph';
import { peerOf, type ScanIndex } from '../../lib/scan';
import { errorBox, fill, h } from '../../ui/dom';
import type { ElementLinks, TopologyState } from './state';

function socketRows(connections: ConnectionInfo[], index: ScanIndex, state: TopologyState, links: ElementLinks): HTMLElement {
  if (connections.length === 0) return h('p', { class: 'muted' }, 'No sockets reported.');
  return h(
    'div',
    { class: 'table-wrap' },
    h(
      'table',
      { class: 'data compact sockets' },
      h('caption', { class: 'sr-only' }, 'Sockets of the process'),
      h('thead', null, h('tr', null, ['State', 'Local', 'Remote', 'Peer'].map((t) => h('th', { scope: 'col' }, t)))),
      h(
        'tbody',
        null,
        connections.map((c) => {
          const peer = peerOf(index, c);
          const peerElement = peer ? processElementId(peer) : undefined;
          return h(
            'tr',
            null,
            // Four columns fit the drawer: the kind and the descriptor go under the state.
            h(
              'td',
              null,
              h('span', { class: c.status === 'ESTABLISHED' ? 'state-est' : 'muted' }, c.status || '—'),
              h('span', { class: 'sock-kind muted small' }, `${socketType(c.type)}/${socketFamily(c.family)} · fd ${c.fd}`),
            ),
            h('td', { class: 'nowrap' }, formatAddr(c.localaddr)),
            h('td', { class: 'nowrap' }, formatAddr(c.remoteaddr)),
            h('td', { class: 'peer' }, peerElement && state.fullIndex?.nodes.has(peerElement) ? links.button(peerElement) : '—'),
          );
        }),
      ),
    ),
  );
}

function edgeSummary(elementId: string, state: TopologyState, links: ElementLinks): HTMLElement | null {
  const graphIndex = state.graphIndex;
  if (!graphIndex?.nodes.has(elementId)) return null;
  const edges = graphIndex.incident.get(elementId) ?? [];
  if (edges.length === 0) return h('p', { class: 'muted' }, 'No connections to other hosts of the cluster.');
  return h(
    'div',
    null,
    h('h3', null, 'Connections'),
    h(
      'ul',
      { class: 'edge-list' },
      edges.map((e) => {
        const outgoing = e.source === elementId;
        const other = outgoing ? e.target : e.source;
        const both = e.reverseCount > 0;
        const sockets = e.count + e.reverseCount;
        const arrow = both ? '⇄' : outgoing ? '→' : '←';
        return h(
          'li',
          null,
          h('span', { 'aria-hidden': 'true' }, `${arrow} `),
          h('span', { class: 'sr-only' }, both ? 'both ways with ' : outgoing ? 'to ' : 'from '),
          links.button(other),
          sockets > (both ? 2 : 1) ? ` (${sockets} sockets)` : '',
        );
      }),
    ),
  );
}

/** A start time as its age, the exact time on hover; a value in an unknown unit as it came. */
function startedAt(value: number | null | undefined): HTMLElement | string {
  const ms = createTimeMs(value);
  if (ms === undefined) return formatCreateTime(value);
  const exact = new Date(ms);
  return h('time', { datetime: exact.toISOString(), title: exact.toLocaleString() }, formatAge(ms, Date.now()));
}

/** Fills the details panel for the selected element; `hostTools` adds controls for a host (expand, collapse). */
export function renderDetails(panel: HTMLElement, state: TopologyState, links: ElementLinks, hostTools?: (hostId: string) => HTMLElement | null): void {
  const { selectedId, graphIndex, scan } = state;
  const drawn = state.view !== undefined;
  const title = h('h2', { id: 'details-title' }, 'Details');
  const edge = selectedId && drawn ? graphIndex?.edges.get(selectedId) : undefined;
  const data = selectedId && drawn ? graphIndex?.nodes.get(selectedId) : undefined;
  if (!edge && !data) {
    fill(panel, title, h('p', { class: 'muted' }, 'Select a process, a host or a connection in the graph, the search results or the list.'));
    return;
  }
  if (edge) {
    const { kind, count, reverseCount: reverse, source: from, target: to } = edge;
    fill(
      panel,
      title,
      h('p', { class: 'kind' }, reverse > 0 ? 'Connection, seen from both ends' : 'Connection'),
      h(
        'dl',
        { class: 'props' },
        h('dt', null, reverse > 0 ? 'Between' : 'From'),
        h('dd', null, links.button(from)),
        h('dt', null, reverse > 0 ? 'And' : 'To'),
        h('dd', null, links.button(to)),
        h('dt', null, 'Sockets'),
        h('dd', null, reverse > 0 ? `${count} from the first, ${reverse} from the second` : String(count)),
      ),
      kind === 'process'
        ? null
        : h('p', { class: 'muted' }, 'The process at the far end is not known: it is not among the scanned processes of that host, so the arrow points at the host address.'),
    );
    return;
  }
  if (!data) return;
  if (data.kind === 'host' || data.kind === 'bare') {
    const failed = scan.state === 'done' ? scan.index.failed.find((f) => f.host === data.host) : undefined;
    fill(
      panel,
      title,
      h('p', { class: 'kind' }, data.id.startsWith('n:') ? 'Processes of one name' : data.id.startsWith('o:') ? 'Addresses outside the cluster' : data.kind === 'host' ? 'Host' : 'Host address'),
      h(
        'dl',
        { class: 'props' },
        h('dt', null, data.id.startsWith('n:') ? 'Name' : 'Address'),
        h('dd', null, h('code', null, data.host)),
        data.kind === 'host' ? [h('dt', null, 'Processes'), h('dd', null, String(data.processes ?? 0))] : null,
        data.id.startsWith('o:') ? [h('dt', null, 'Addresses'), h('dd', null, String(data.processes ?? 0))] : null,
        failed ? [h('dt', null, 'Scan'), h('dd', { class: 'error-text' }, failed.error)] : null,
      ),
      data.kind === 'bare' && !failed && data.id.startsWith('x:') ? h('p', { class: 'muted' }, 'Listed in the cluster; its processes are not in this answer.') : null,
      data.kind === 'host' && hostTools ? hostTools(data.id) : null,
      edgeSummary(data.id, state, links),
    );
    return;
  }
  // A process.
  const head = [title, h('p', { class: 'kind' }, 'Process'), h('h3', { class: 'proc-name' }, data.label)];
  const base = [h('dt', null, 'Host'), h('dd', null, links.button(hostElementId(data.host), data.host)), h('dt', null, 'PID'), h('dd', null, String(data.pid ?? '—'))];
  if (scan.state !== 'done') {
    fill(
      panel,
      ...head,
      h('dl', { class: 'props' }, base),
      scan.state === 'waiting'
        ? h('p', { class: 'muted' }, 'Waiting for the scan answer for name, command line, CPU, memory and sockets…')
        : h('p', { class: 'error-text' }, `Details are not available: ${scan.error}`),
      edgeSummary(data.id, state, links),
    );
    return;
  }
  const proc = data.apiId ? scan.index.processes.get(data.apiId) : undefined;
  if (!proc) {
    fill(
      panel,
      ...head,
      h('dl', { class: 'props' }, base),
      h('p', { class: 'muted' }, 'This process is not in the latest scan answer (it may have ended).'),
      edgeSummary(data.id, state, links),
    );
    return;
  }
  const p = proc.info;
  fill(
    panel,
    ...head,
    h(
      'dl',
      { class: 'props' },
      base,
      h('dt', null, 'Name'),
      h('dd', null, p.name || '—'),
      h('dt', null, 'Status'),
      h('dd', null, p.status || '—'),
      h('dt', null, 'CPU'),
      h('dd', null, formatPercent(p.cpu_percent)),
      h('dt', null, 'Memory'),
      h('dd', null, formatPercent(p.memory_percent, 2)),
      h('dt', null, 'Started'),
      h('dd', null, startedAt(p.create_time)),
      h('dt', null, 'Command line'),
      h('dd', null, h('code', { class: 'cmdline' }, p.cmdline || '—')),
    ),
    h('h3', null, `Sockets (${(p.connections ?? []).length})`),
    socketRows(p.connections ?? [], scan.index, state, links),
    edgeSummary(data.id, state, links),
  );
}

/** Fills the panel of hosts the scan could not reach. */
export function renderFailed(panel: HTMLElement, state: TopologyState, links: ElementLinks): void {
  const { scan } = state;
  const title = h('h2', { id: 'failed-title' }, 'Hosts not scanned');
  panel.dataset.scanState = scan.state;
  if (scan.state === 'waiting') {
    fill(panel, title, h('p', { class: 'muted' }, 'Waiting for the scan answer…'));
  } else if (scan.state === 'failed') {
    fill(panel, title, errorBox(scan.error, 'The scan failed'));
  } else if (scan.index.failed.length === 0) {
    fill(panel, title, h('p', { class: 'ok-text' }, `Every host answered (${plural(scan.index.answered.length, 'host')}).`));
  } else {
    fill(
      panel,
      title,
      h(
        'ul',
        { class: 'failed-hosts' },
        scan.index.failed.map((f) => {
          const target = state.graphIndex?.nodes.get(`x:${f.host}`);
          return h('li', null, target ? links.button(target.id, f.host) : h('code', null, f.host), h('span', { class: 'error-text' }, f.error));
        }),
      ),
    );
  }
}

const CHANGES_LISTED = 50;

/** The changes since the previous answer, as lists of what appeared and what went. */
export function renderChanges(panel: HTMLElement, state: TopologyState, links: ElementLinks, shown: boolean): void {
  const c = state.changes;
  panel.hidden = !shown || !c;
  if (!shown || !c) return;
  const since = state.previousAt ? ` since ${state.previousAt.toLocaleTimeString()}` : '';
  const edgeText = (e: { source: string; target: string; reverseCount: number }): string =>
    `${links.label(e.source)} ${e.reverseCount > 0 ? '⇄' : '→'} ${links.label(e.target)}`;
  const section = (title: string, cls: string, items: Array<{ id: string; text: string }>): HTMLElement | null =>
    items.length === 0
      ? null
      : h(
          'div',
          { class: `change-list ${cls}` },
          h('h3', null, `${title} (${items.length})`),
          h(
            'ul',
            null,
            items.slice(0, CHANGES_LISTED).map((i) => h('li', null, links.button(i.id, i.text))),
          ),
          items.length > CHANGES_LISTED ? h('p', { class: 'muted small' }, `Showing ${CHANGES_LISTED} of ${items.length}.`) : null,
        );
  const none = c.addedProcesses.length + c.removedProcesses.length + c.addedEdges.length + c.removedEdges.length === 0;
  fill(
    panel,
    h('h2', { id: 'changes-title' }, `Changes${since}`),
    none ? h('p', { class: 'muted' }, 'Nothing changed.') : null,
    section('New processes', 'added', c.addedProcesses.map((p) => ({ id: p.id, text: `${p.label} on ${p.host}` }))),
    section('Gone processes', 'removed', c.removedProcesses.map((p) => ({ id: p.id, text: `${p.label} on ${p.host}` }))),
    section('New connections', 'added', c.addedEdges.map((e) => ({ id: e.id, text: edgeText(e) }))),
    section('Gone connections', 'removed', c.removedEdges.map((e) => ({ id: e.id, text: edgeText(e) }))),
  );
}
