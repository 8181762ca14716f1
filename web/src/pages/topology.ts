// Topology of one cluster: hosts as groups, processes as nodes, TCP
// connections as arrows; process details from the scan answer.

import cytoscape, { type Core, type NodeSingular } from 'cytoscape';
import fcose from 'cytoscape-fcose';
import { getCluster, getTopology, isAbort, scanCluster } from '../api/client';
import type { Cluster, ConnectionInfo, Topology } from '../api/types';
import { describeError } from '../lib/errors';
import { formatAddr, formatCreateTime, formatPercent, plural, socketFamily, socketType } from '../lib/format';
import {
  buildGraph,
  fitViewport,
  graphSignature,
  graphStats,
  gridLayout,
  hostElementId,
  indexGraph,
  processElementId,
  searchProcesses,
  toElements,
  type Extent,
  type GraphIndex,
  type GraphModel,
  type GraphNode,
} from '../lib/graph';
import { buildScanIndex, peerOf, type ScanIndex } from '../lib/scan';
import { paths } from '../routes';
import { errorBox, fill, h } from '../ui/dom';
import type { PageContext } from '../ui/page';
import { FlatGraph } from './flat-graph';
import { graphStyle } from './graph-style';

cytoscape.use(fcose);

/** Above this many processes the force layout is skipped for the grid layout. */
const FORCE_LAYOUT_LIMIT = 400;
/**
 * Above this many elements the grid-laid-out graph is drawn on a plain canvas
 * (FlatGraph) rather than by the graph library.
 */
const LARGE_GRAPH = 1500;
const SEARCH_RESULTS_SHOWN = 50;
const LIST_VIEW_LIMIT = 2000;
const REFRESH_CHOICES: Array<{ seconds: number; text: string }> = [
  { seconds: 0, text: 'Off' },
  { seconds: 10, text: 'Every 10 s' },
  { seconds: 30, text: 'Every 30 s' },
  { seconds: 60, text: 'Every minute' },
  { seconds: 300, text: 'Every 5 minutes' },
];

type ScanState = { state: 'waiting' } | { state: 'failed'; error: string } | { state: 'done'; index: ScanIndex };

export async function renderTopology(root: HTMLElement, ctx: PageContext): Promise<void> {
  const id = Number(ctx.params.id);
  ctx.setTitle(`Topology of cluster ${id}`);
  const signal = ctx.signal;

  // ---- page skeleton -------------------------------------------------------
  const heading = h('h1', null, `Topology of cluster ${id}`);
  const clusterInfo = h('p', { class: 'muted cluster-info' });
  const refreshBtn = h('button', { type: 'button', class: 'btn btn-primary' }, 'Refresh');
  const cancelBtn = h('button', { type: 'button', class: 'btn', hidden: true }, 'Stop waiting');
  const initialRefresh = Number(ctx.query.get('refresh') ?? '0');
  const autoSelect = h(
    'select',
    { id: 'auto-refresh' },
    REFRESH_CHOICES.map((c) => h('option', { value: c.seconds, selected: c.seconds === initialRefresh }, c.text)),
  );
  const search = h('input', {
    id: 'process-search',
    type: 'search',
    placeholder: 'Process name, pid or command line',
    autocomplete: 'off',
    'aria-describedby': 'search-count',
  });
  const searchCount = h('span', { id: 'search-count', class: 'muted small', 'aria-live': 'polite' });
  const zoomIn = h('button', { type: 'button', class: 'btn btn-icon', 'aria-label': 'Zoom in', title: 'Zoom in (+)' }, '+');
  const zoomOut = h('button', { type: 'button', class: 'btn btn-icon', 'aria-label': 'Zoom out', title: 'Zoom out (−)' }, '−');
  const fitBtn = h('button', { type: 'button', class: 'btn', title: 'Show the whole graph (0)' }, 'Fit');
  const status = h('p', { class: 'status-line', 'aria-live': 'polite' });

  const graphEl = h('div', {
    class: 'graph',
    tabindex: '0',
    role: 'application',
    'aria-roledescription': 'topology graph',
    'aria-label': 'Topology graph. Arrow keys pan, plus and minus zoom, 0 fits. Use the search or the list below to select a process.',
  });
  const overlay = h('div', { class: 'graph-overlay', role: 'status', 'aria-live': 'polite' });
  const graphWrap = h('div', { class: 'graph-wrap', 'data-graph-state': 'loading' }, graphEl, overlay);

  const detailsPanel = h('section', { class: 'panel', 'aria-labelledby': 'details-title' });
  const searchPanel = h('section', { class: 'panel', 'aria-labelledby': 'results-title', hidden: true });
  const failedPanel = h('section', { class: 'panel', 'aria-labelledby': 'failed-title', 'data-scan-state': 'waiting' });
  const legend = h(
    'section',
    { class: 'panel legend', 'aria-labelledby': 'legend-title' },
    h('h2', { id: 'legend-title' }, 'Legend'),
    h(
      'ul',
      null,
      h('li', null, h('span', { class: 'sw sw-process', 'aria-hidden': 'true' }), 'Process'),
      h('li', null, h('span', { class: 'sw sw-host', 'aria-hidden': 'true' }), 'Host (its processes inside)'),
      h('li', null, h('span', { class: 'sw sw-bare', 'aria-hidden': 'true' }), 'Host address without scan result'),
      h('li', null, h('span', { class: 'sw sw-link', 'aria-hidden': 'true' }), 'Connection to a process'),
      h('li', null, h('span', { class: 'sw sw-address', 'aria-hidden': 'true' }), 'Connection to a host address only'),
    ),
  );
  const listView = h('details', { class: 'list-view' }, h('summary', null, 'Hosts and processes as a list'));
  const listBody = h('div', { class: 'list-body' });
  listView.append(listBody);

  root.append(
    h('p', { class: 'crumbs' }, h('a', { href: paths.clusters() }, 'Clusters'), ' / '),
    h('div', { class: 'page-head' }, heading, h('a', { class: 'btn', href: paths.clusterEdit(id) }, 'Edit cluster')),
    clusterInfo,
    h(
      'div',
      { class: 'toolbar topo-toolbar' },
      h('div', { class: 'group' }, refreshBtn, cancelBtn, h('label', { for: 'auto-refresh', class: 'inline' }, 'Auto-refresh ', autoSelect)),
      h('div', { class: 'group grow' }, h('label', { for: 'process-search', class: 'inline' }, 'Search '), search, searchCount),
      h('div', { class: 'group', role: 'group', 'aria-label': 'Zoom' }, zoomOut, zoomIn, fitBtn),
    ),
    status,
    h(
      'div',
      { class: 'topo-layout' },
      graphWrap,
      h('aside', { class: 'side', 'aria-label': 'Details' }, detailsPanel, searchPanel, failedPanel, legend),
    ),
    listView,
  );

  // ---- state ---------------------------------------------------------------
  /** The graph library's drawing, for small graphs and force layouts. */
  let cy: Core | undefined;
  /** The canvas drawing of large graphs; at most one of cy and flat is set. */
  let flat: FlatGraph | undefined;
  let model: GraphModel | undefined;
  let graphIndex: GraphIndex | undefined;
  let signature = '';
  let scan: ScanState = { state: 'waiting' };
  let cluster: Cluster | undefined;
  let selectedId: string | undefined;
  let loadingCtl: AbortController | undefined;
  let refreshTimer: number | undefined;
  let tickTimer: number | undefined;
  let updatedAt: Date | undefined;
  let topologyError: string | undefined;
  /** What the grid layout covers; unset when the force layout placed the nodes. */
  let fitExtent: Extent | undefined;

  signal.addEventListener('abort', () => {
    loadingCtl?.abort();
    window.clearTimeout(refreshTimer);
    window.clearInterval(tickTimer);
    document.removeEventListener('visibilitychange', onVisibility);
    cy?.destroy();
    cy = undefined;
    flat?.destroy();
    flat = undefined;
  });

  // ---- details -------------------------------------------------------------
  const nodeLabel = (elementId: string): string => graphIndex?.nodes.get(elementId)?.label ?? elementId;
  const drawn = (): boolean => cy !== undefined || flat !== undefined;

  const selectButton = (elementId: string, text: string): HTMLElement => {
    const b = h('button', { type: 'button', class: 'link-button' }, text);
    b.addEventListener('click', () => selectElement(elementId, true));
    return b;
  };

  const socketRows = (connections: ConnectionInfo[], index: ScanIndex): HTMLElement => {
    if (connections.length === 0) return h('p', { class: 'muted' }, 'No sockets reported.');
    return h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'data compact sockets' },
        h('caption', { class: 'sr-only' }, 'Sockets of the process'),
        h(
          'thead',
          null,
          h('tr', null, ['State', 'Local', 'Remote', 'Peer', 'Kind', 'fd'].map((t) => h('th', { scope: 'col' }, t))),
        ),
        h(
          'tbody',
          null,
          connections.map((c) => {
            const peer = peerOf(index, c);
            const peerElement = peer ? processElementId(peer) : undefined;
            return h(
              'tr',
              null,
              h('td', { class: c.status === 'ESTABLISHED' ? 'state-est' : 'muted' }, c.status || '—'),
              h('td', { class: 'nowrap' }, formatAddr(c.localaddr)),
              h('td', { class: 'nowrap' }, formatAddr(c.remoteaddr)),
              h('td', null, peerElement && graphIndex?.nodes.has(peerElement) ? selectButton(peerElement, nodeLabel(peerElement)) : '—'),
              h('td', { class: 'nowrap' }, `${socketType(c.type)}/${socketFamily(c.family)}`),
              h('td', { class: 'num' }, String(c.fd)),
            );
          }),
        ),
      ),
    );
  };

  const edgeSummary = (elementId: string): HTMLElement | null => {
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
          return h('li', null, h('span', { 'aria-hidden': 'true' }, `${arrow} `), h('span', { class: 'sr-only' }, both ? 'both ways with ' : outgoing ? 'to ' : 'from '), selectButton(other, nodeLabel(other)), sockets > (both ? 2 : 1) ? ` (${sockets} sockets)` : '');
        }),
      ),
    );
  };

  const renderDetails = (): void => {
    const title = h('h2', { id: 'details-title' }, 'Details');
    const edge = selectedId && drawn() ? graphIndex?.edges.get(selectedId) : undefined;
    const data = selectedId && drawn() ? graphIndex?.nodes.get(selectedId) : undefined;
    if (!edge && !data) {
      fill(detailsPanel, title, h('p', { class: 'muted' }, 'Select a process, a host or a connection in the graph, the search results or the list.'));
      return;
    }
    if (edge) {
      const { kind, count, reverseCount: reverse, source: from, target: to } = edge;
      fill(
        detailsPanel,
        title,
        h('p', { class: 'kind' }, reverse > 0 ? 'Connection, seen from both ends' : 'Connection'),
        h(
          'dl',
          { class: 'props' },
          h('dt', null, reverse > 0 ? 'Between' : 'From'),
          h('dd', null, selectButton(from, nodeLabel(from))),
          h('dt', null, reverse > 0 ? 'And' : 'To'),
          h('dd', null, selectButton(to, nodeLabel(to))),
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
      fill(detailsPanel, 
        title,
        h('p', { class: 'kind' }, data.kind === 'host' ? 'Host' : 'Host address'),
        h(
          'dl',
          { class: 'props' },
          h('dt', null, 'Address'),
          h('dd', null, h('code', null, data.host)),
          data.kind === 'host' ? [h('dt', null, 'Processes'), h('dd', null, String(data.processes ?? 0))] : null,
          failed ? [h('dt', null, 'Scan'), h('dd', { class: 'error-text' }, failed.error)] : null,
        ),
        data.kind === 'bare' && !failed ? h('p', { class: 'muted' }, 'Listed in the cluster; its processes are not in this answer.') : null,
        edgeSummary(data.id),
      );
      return;
    }
    // A process.
    const head = [title, h('p', { class: 'kind' }, 'Process'), h('h3', { class: 'proc-name' }, data.label)];
    const base = [h('dt', null, 'Host'), h('dd', null, selectButton(hostElementId(data.host), data.host)), h('dt', null, 'PID'), h('dd', null, String(data.pid ?? '—'))];
    if (scan.state !== 'done') {
      fill(detailsPanel, 
        ...head,
        h('dl', { class: 'props' }, base),
        scan.state === 'waiting'
          ? h('p', { class: 'muted' }, 'Waiting for the scan answer for name, command line, CPU, memory and sockets…')
          : h('p', { class: 'error-text' }, `Details are not available: ${scan.error}`),
        edgeSummary(data.id),
      );
      return;
    }
    const proc = data.apiId ? scan.index.processes.get(data.apiId) : undefined;
    if (!proc) {
      fill(detailsPanel, 
        ...head,
        h('dl', { class: 'props' }, base),
        h('p', { class: 'muted' }, 'This process is not in the latest scan answer (it may have ended).'),
        edgeSummary(data.id),
      );
      return;
    }
    const p = proc.info;
    fill(detailsPanel, 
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
        h('dd', null, formatCreateTime(p.create_time)),
        h('dt', null, 'Command line'),
        h('dd', null, h('code', { class: 'cmdline' }, p.cmdline || '—')),
      ),
      h('h3', null, `Sockets (${(p.connections ?? []).length})`),
      socketRows(p.connections ?? [], scan.index),
      edgeSummary(data.id),
    );
  };

  // ---- failed hosts --------------------------------------------------------
  const renderFailed = (): void => {
    const title = h('h2', { id: 'failed-title' }, 'Hosts not scanned');
    failedPanel.dataset.scanState = scan.state;
    if (scan.state === 'waiting') {
      fill(failedPanel, title, h('p', { class: 'muted' }, 'Waiting for the scan answer…'));
    } else if (scan.state === 'failed') {
      fill(failedPanel, title, errorBox(scan.error, 'The scan failed'));
    } else if (scan.index.failed.length === 0) {
      fill(failedPanel, title, h('p', { class: 'ok-text' }, `Every host answered (${plural(scan.index.answered.length, 'host')}).`));
    } else {
      fill(failedPanel, 
        title,
        h(
          'ul',
          { class: 'failed-hosts' },
          scan.index.failed.map((f) => {
            const target = graphIndex?.nodes.get(`x:${f.host}`);
            return h(
              'li',
              null,
              target ? selectButton(target.id, f.host) : h('code', null, f.host),
              h('span', { class: 'error-text' }, f.error),
            );
          }),
        ),
      );
    }
  };

  // ---- selection and search ------------------------------------------------
  function selectElement(elementId: string, center: boolean): void {
    if (flat) {
      if (!flat.has(elementId)) return;
      flat.select(elementId);
      selectedId = elementId;
      if (center) flat.center(elementId);
      renderDetails();
      return;
    }
    if (!cy) return;
    const el = cy.getElementById(elementId);
    if (el.empty()) return;
    cy.batch(() => {
      cy!.elements(':selected').unselect();
      cy!.edges('.incident').removeClass('incident');
      el.select();
      if (el.isNode()) (el as NodeSingular).connectedEdges().addClass('incident');
    });
    selectedId = elementId;
    if (center) {
      const zoom = Math.max(cy.zoom(), 1);
      cy.zoom(zoom);
      cy.center(el);
    }
    renderDetails();
  }

  const clearSelection = (): void => {
    selectedId = undefined;
    flat?.select(undefined);
    cy?.batch(() => {
      cy!.elements(':selected').unselect();
      cy!.edges('.incident').removeClass('incident');
    });
    renderDetails();
  };

  const detailsOf = (n: GraphNode): { name?: string; cmdline?: string } | undefined => {
    if (scan.state !== 'done' || !n.apiId) return undefined;
    const p = scan.index.processes.get(n.apiId);
    return p ? { name: p.info.name, cmdline: p.info.cmdline } : undefined;
  };

  const applySearch = (): void => {
    if (!drawn() || !model) return;
    const q = search.value.trim();
    const { matches, total } = searchProcesses(model, q, detailsOf, SEARCH_RESULTS_SHOWN);
    const ids = new Set<string>();
    if (q) {
      // Every match is highlighted, not only those listed.
      for (const m of searchProcesses(model, q, detailsOf, Number.MAX_SAFE_INTEGER).matches) ids.add(m.id);
    }
    if (flat) {
      flat.highlight(ids, q !== '');
    } else if (cy) {
      const core = cy;
      const fade = !core.scratch('_flat');
      core.batch(() => {
        core.elements('.faded, .match').removeClass('faded match');
        if (!q) return;
        // Small graphs fade what does not match; in large ones restyling every
        // element would cost more than it shows, so only the matches stand out.
        if (fade) core.elements('node.process, node.bare, edge').addClass('faded');
        for (const elementId of ids) core.getElementById(elementId).removeClass('faded').addClass('match');
      });
    }
    if (!q) {
      searchCount.textContent = '';
      searchPanel.hidden = true;
      return;
    }
    searchCount.textContent = total === 0 ? 'no match' : plural(total, 'match', 'matches');
    searchPanel.hidden = false;
    fill(searchPanel, 
      h('h2', { id: 'results-title' }, `Search results (${total})`),
      total === 0
        ? h('p', { class: 'muted' }, `No process matches “${q}”.`)
        : h(
            'ul',
            { class: 'results' },
            matches.map((m) => h('li', null, selectButton(m.id, m.label), h('span', { class: 'muted small' }, ` on ${m.host}`))),
          ),
      total > matches.length ? h('p', { class: 'muted small' }, `Showing ${matches.length} of ${total}.`) : null,
    );
  };

  let searchTimer: number | undefined;
  search.addEventListener('input', () => {
    window.clearTimeout(searchTimer);
    searchTimer = window.setTimeout(applySearch, 150);
  });
  search.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !model) return;
    event.preventDefault();
    window.clearTimeout(searchTimer);
    applySearch();
    const first = searchProcesses(model, search.value, detailsOf, 1).matches[0];
    if (first) selectElement(first.id, true);
  });

  // ---- list view -----------------------------------------------------------
  const renderList = (): void => {
    if (!listView.open) return;
    if (!model || !drawn()) {
      fill(listBody, h('p', { class: 'muted' }, 'The graph is not loaded yet.'));
      return;
    }
    const m = model;
    let budget = LIST_VIEW_LIMIT;
    const byParent = new Map<string, GraphNode[]>();
    for (const p of m.processes) {
      const list = byParent.get(p.parent ?? '') ?? [];
      list.push(p);
      byParent.set(p.parent ?? '', list);
    }
    // Each process with the other ends of its connections.
    const links = new Map<string, Array<{ other: string; arrow: string }>>();
    const link = (from: string, other: string, arrow: string): void => {
      const list = links.get(from) ?? [];
      list.push({ other, arrow });
      links.set(from, list);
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
        h('h3', null, selectButton(host.id, host.host), h('span', { class: 'muted small' }, ` · ${plural(procs.length, 'process', 'processes')}`)),
        shown.length === 0
          ? null
          : h(
              'ul',
              null,
              shown.map((p) => {
                const targets = links.get(p.id) ?? [];
                return h(
                  'li',
                  null,
                  selectButton(p.id, p.label),
                  targets.length === 0
                    ? null
                    : h('ul', { class: 'targets' }, targets.map((t) => h('li', null, `${t.arrow} `, selectButton(t.other, nodeLabel(t.other))))),
                );
              }),
            ),
      );
    });
    const bare =
      m.bare.length === 0
        ? null
        : h('section', { class: 'host-list' }, h('h3', null, 'Host addresses without scan result'), h('ul', null, m.bare.map((b) => h('li', null, selectButton(b.id, b.host)))));
    fill(listBody, 
      ...sections,
      bare ?? '',
      budget < 0 || m.processes.length > LIST_VIEW_LIMIT ? h('p', { class: 'muted' }, `The list stops after ${LIST_VIEW_LIMIT} processes; use the search.`) : '',
    );
  };
  listView.addEventListener('toggle', renderList);

  // ---- drawing -------------------------------------------------------------
  const dropDrawing = (): void => {
    cy?.destroy();
    cy = undefined;
    flat?.destroy();
    flat = undefined;
  };

  const createCy = (large: boolean, elements: cytoscape.ElementDefinition[]): Core => {
    dropDrawing();
    const core = cytoscape({
      container: graphEl,
      style: graphStyle(large),
      elements,
      layout: { name: 'null' },
      autoungrabify: large,
      minZoom: 0.02,
      maxZoom: 4,
      wheelSensitivity: 0.3,
      boxSelectionEnabled: false,
      textureOnViewport: false,
      hideEdgesOnViewport: large,
      motionBlur: false,
      pixelRatio: large ? 1 : 'auto',
    });
    core.scratch('_flat', large);
    core.on('tap', (event) => {
      if (event.target === core) clearSelection();
      else selectElement(event.target.id(), false);
    });
    cy = core;
    return core;
  };

  const drawGraph = (topology: Topology, arrivedAt: number): void => {
    const next = buildGraph(topology);
    const nextSignature = graphSignature(next);
    const stats = graphStats(next);
    if (drawn() && nextSignature === signature) {
      // Same graph as before: keep the positions and the view.
      model = next;
      graphIndex = indexGraph(next);
      markReady(arrivedAt, stats.processes);
      return;
    }
    model = next;
    graphIndex = indexGraph(next);
    signature = nextSignature;
    const large = stats.processes + stats.edges > LARGE_GRAPH;
    if (stats.processes > 0 && stats.processes <= FORCE_LAYOUT_LIMIT) {
      fitExtent = undefined;
      const core = createCy(large, toElements(next) as cytoscape.ElementDefinition[]);
      core
        .layout({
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
        } as cytoscape.LayoutOptions)
        .run();
    } else if (large) {
      // Large graphs: hosts as boxes behind their processes on a canvas of
      // our own, placed by the grid layout.
      const layout = gridLayout(next);
      performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
      dropDrawing();
      fitExtent = undefined;
      flat = new FlatGraph({
        container: graphEl,
        model: next,
        layout,
        minZoom: 0.02,
        maxZoom: 4,
        onTap: (elementId) => (elementId ? selectElement(elementId, false) : clearSelection()),
      });
    } else {
      // Positions computed up front and given with the elements.
      const layout = gridLayout(next);
      const elements = toElements(next, { positions: layout.positions }) as cytoscape.ElementDefinition[];
      // The page's own share of the work, apart from the graph library's.
      performance.measure('morla:topology-model', { start: arrivedAt, end: performance.now() });
      const core = createCy(large, elements);
      // The layout knows what it covers; measuring every element instead
      // (the library's fit) would take longer than drawing them.
      core.viewport(fitViewport(layout.extent, core.width(), core.height(), 30, core.minZoom(), core.maxZoom()));
      fitExtent = layout.extent;
    }
    if (selectedId && (graphIndex.nodes.has(selectedId) || graphIndex.edges.has(selectedId))) selectElement(selectedId, false);
    else selectedId = undefined;
    applySearch();
    renderList();
    markReady(arrivedAt, stats.processes);
  };

  const markReady = (arrivedAt: number, processes: number): void => {
    // Two frames later the graph has been painted and input is handled again.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (signal.aborted) return;
        const ms = performance.now() - arrivedAt;
        performance.measure('morla:topology-ready', { start: arrivedAt, end: performance.now(), detail: { processes } });
        graphWrap.dataset.graphState = 'ready';
        graphWrap.dataset.drawMs = String(Math.round(ms));
      }),
    );
  };

  const updateStatus = (): void => {
    if (!model) return;
    const s = graphStats(model);
    const parts = [
      plural(s.hosts, 'host'),
      plural(s.processes, 'process', 'processes'),
      plural(s.sockets, 'connection'),
    ];
    if (s.bareHosts > 0) parts.push(plural(s.bareHosts, 'address without scan', 'addresses without scan'));
    status.textContent = `${parts.join(' · ')}${updatedAt ? ` · updated ${updatedAt.toLocaleTimeString()}` : ''}`;
  };

  // ---- loading -------------------------------------------------------------
  const setLoading = (on: boolean, startedAt = 0): void => {
    refreshBtn.disabled = on;
    cancelBtn.hidden = !on;
    graphWrap.setAttribute('aria-busy', String(on));
    window.clearInterval(tickTimer);
    if (!on) {
      overlay.replaceChildren();
      overlay.className = 'graph-overlay';
      return;
    }
    const hosts = cluster?.hosts?.length;
    const what = hosts === undefined ? 'the agents' : `the agents of ${plural(hosts, 'host')}`;
    const text = h('span', null);
    const tick = (): void => {
      const s = Math.floor((performance.now() - startedAt) / 1000);
      text.textContent = `${model ? 'Refreshing' : 'Asking'} ${what}…${s >= 2 ? ` ${s} s` : ''}`;
    };
    tick();
    tickTimer = window.setInterval(tick, 1000);
    overlay.className = model ? 'graph-overlay graph-overlay-slim' : 'graph-overlay graph-overlay-full';
    overlay.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), text);
  };

  const refresh = async (): Promise<void> => {
    if (loadingCtl || signal.aborted) return;
    window.clearTimeout(refreshTimer);
    const ctl = new AbortController();
    loadingCtl = ctl;
    const startedAt = performance.now();
    setLoading(true, startedAt);
    if (!model) graphWrap.dataset.graphState = 'loading';
    scan = { state: 'waiting' };
    renderFailed();
    if (selectedId) renderDetails();

    const topologyTask = getTopology(id, ctl.signal).then(
      (answer) => {
        if (ctl.signal.aborted) return;
        topologyError = undefined;
        drawGraph(answer.value, answer.arrivedAt);
        updatedAt = new Date();
        updateStatus();
        renderFailed();
        renderDetails();
      },
      (err) => {
        if (isAbort(err)) return;
        topologyError = describeError(err);
        if (!model) graphWrap.dataset.graphState = 'error';
        status.replaceChildren(errorBox(topologyError, model ? 'Refresh failed; showing the previous graph' : 'Could not load the topology'));
      },
    );
    const scanTask = scanCluster(id, ctl.signal).then(
      (results) => {
        if (ctl.signal.aborted) return;
        scan = { state: 'done', index: buildScanIndex(results) };
      },
      (err) => {
        if (isAbort(err)) return;
        scan = { state: 'failed', error: describeError(err) };
      },
    );
    await scanTask;
    if (!ctl.signal.aborted) {
      renderFailed();
      renderDetails();
      applySearch();
    }
    await topologyTask;
    if (loadingCtl === ctl) loadingCtl = undefined;
    if (signal.aborted) return;
    setLoading(false);
    if (ctl.signal.aborted && !model) {
      overlay.className = 'graph-overlay graph-overlay-full';
      overlay.replaceChildren(h('span', null, 'Stopped waiting. Press Refresh to ask the agents again.'));
    }
    scheduleAuto();
  };

  cancelBtn.addEventListener('click', () => {
    const ctl = loadingCtl;
    loadingCtl = undefined;
    ctl?.abort();
    if (scan.state === 'waiting') scan = { state: 'failed', error: 'stopped waiting' };
    renderFailed();
    setLoading(false);
    if (!model) {
      overlay.className = 'graph-overlay graph-overlay-full';
      overlay.replaceChildren(h('span', null, 'Stopped waiting. Press Refresh to ask the agents again.'));
    }
    refreshBtn.focus();
  });

  // ---- auto-refresh --------------------------------------------------------
  const autoSeconds = (): number => Number(autoSelect.value) || 0;
  function onVisibility(): void {
    if (!document.hidden && autoSeconds() > 0 && !loadingCtl && refreshTimer === undefined) void refresh();
  }
  const scheduleAuto = (): void => {
    window.clearTimeout(refreshTimer);
    refreshTimer = undefined;
    const seconds = autoSeconds();
    if (seconds <= 0 || signal.aborted) return;
    refreshTimer = window.setTimeout(() => {
      refreshTimer = undefined;
      // A hidden tab waits until it is shown again.
      if (!document.hidden) void refresh();
    }, seconds * 1000);
  };
  document.addEventListener('visibilitychange', onVisibility);
  autoSelect.addEventListener('change', () => {
    const q = new URLSearchParams(location.search);
    if (autoSeconds() > 0) q.set('refresh', String(autoSeconds()));
    else q.delete('refresh');
    ctx.replaceQuery(q);
    if (!loadingCtl) scheduleAuto();
  });
  refreshBtn.addEventListener('click', () => void refresh());

  // ---- zoom and keyboard ---------------------------------------------------
  const zoomBy = (factor: number): void => {
    if (flat) return flat.zoomBy(factor);
    if (!cy) return;
    const level = Math.min(Math.max(cy.zoom() * factor, cy.minZoom()), cy.maxZoom());
    cy.zoom({ level, renderedPosition: { x: cy.width() / 2, y: cy.height() / 2 } });
  };
  zoomIn.addEventListener('click', () => zoomBy(1.25));
  zoomOut.addEventListener('click', () => zoomBy(0.8));
  const fitAll = (): void => {
    if (flat) return flat.fit();
    if (!cy) return;
    if (fitExtent) cy.viewport(fitViewport(fitExtent, cy.width(), cy.height(), 30, cy.minZoom(), cy.maxZoom()));
    else cy.fit(undefined, 30);
  };
  fitBtn.addEventListener('click', fitAll);
  graphEl.addEventListener('keydown', (event) => {
    if (!drawn() || event.target !== graphEl) return;
    const step = 60;
    const panBy = (x: number, y: number): void => {
      if (flat) flat.panBy(x, y);
      else cy?.panBy({ x, y });
    };
    const actions: Record<string, () => void> = {
      ArrowLeft: () => panBy(step, 0),
      ArrowRight: () => panBy(-step, 0),
      ArrowUp: () => panBy(0, step),
      ArrowDown: () => panBy(0, -step),
      '+': () => zoomBy(1.25),
      '=': () => zoomBy(1.25),
      '-': () => zoomBy(0.8),
      '0': fitAll,
      Escape: clearSelection,
    };
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  });

  // ---- start ---------------------------------------------------------------
  renderDetails();
  renderFailed();
  getCluster(id, signal).then(
    (c) => {
      cluster = c;
      heading.textContent = `Topology of “${c.name}”`;
      ctx.setTitle(`Topology of ${c.name}`);
      const hosts = c.hosts ?? [];
      clusterInfo.textContent = `${c.description ? `${c.description} · ` : ''}${plural(hosts.length, 'host')} listed`;
      if (hosts.length === 0) clusterInfo.textContent += ' — add hosts to see a graph.';
    },
    (err) => {
      if (!isAbort(err)) clusterInfo.replaceChildren(errorBox(describeError(err), 'Could not read the cluster'));
    },
  );
  await refresh();
}
