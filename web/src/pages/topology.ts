// Topology of one cluster: hosts as groups, processes as nodes, TCP
// connections as arrows; process details from the scan answer. This file puts
// the page together; the drawing is behind GraphView (ui/graph), the side
// panels, search, list and refresh timing are in pages/topology/.

import { ApiError, getCluster, getTopology, isAbort, scanCluster } from '../api/client';
import type { Cluster, Topology } from '../api/types';
import type { GraphModel } from '../lib/graph';
import { describeError } from '../lib/errors';
import { plural } from '../lib/format';
import { buildGraph, buildGraphInSlices, graphStats, indexGraph, sameGraph } from '../lib/graph';
import { changeCount, diffGraphs, withChanges } from '../lib/graph-diff';
import { vanished } from '../lib/graph-hold';
import { collapsedHostMap, defaultLevel, levelView, parseLevel, VIEW_LEVELS, type ViewLevel } from '../lib/graph-level';
import { buildScanIndex } from '../lib/scan';
import { paths } from '../routes';
import { errorBox, h } from '../ui/dom';
import { createGraphView } from '../ui/graph';
import type { PageContext } from '../ui/page';
import { renderChanges, renderDetails, renderFailed } from './topology/details';
import { renderList } from './topology/list';
import { AutoRefresh, LoadingOverlay, REFRESH_CHOICES } from './topology/refresh';
import { sideResizer } from './topology/resizer';
import { ProcessSearch } from './topology/search';
import { ElementLinks, type TopologyState } from './topology/state';

/** Answers with more edges than this open on a host map drawn before the whole graph is built. */
const HOST_MAP_FIRST_FROM = 20_000;

export async function renderTopology(root: HTMLElement, ctx: PageContext): Promise<void> {
  const id = Number(ctx.params.id);
  ctx.setTitle(`Topology of cluster ${id}`);
  const signal = ctx.signal;

  // The page skeleton.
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
  const levelSelect = h(
    'select',
    { id: 'view-level' },
    VIEW_LEVELS.map((l) => h('option', { value: l.level }, l.text)),
  );
  const idleToggle = h('input', { id: 'show-idle', type: 'checkbox' });
  const idleCount = h('span', { id: 'idle-count', class: 'muted small' });
  const idleGroup = h('label', { for: 'show-idle', class: 'inline', hidden: true }, idleToggle, ' Show idle processes ', idleCount);
  const collapseAll = h('button', { type: 'button', class: 'btn btn-small', hidden: true }, 'Collapse all hosts');
  const changesBtn = h('button', { id: 'show-changes', type: 'button', class: 'btn btn-small', 'aria-pressed': 'false', hidden: true }, 'Changes');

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
  const changesPanel = h('section', { class: 'panel changes', 'aria-labelledby': 'changes-title', hidden: true });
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

  const side = h('aside', { class: 'side', 'aria-label': 'Details' }, detailsPanel, changesPanel, searchPanel, failedPanel, legend);
  const resizer = sideResizer(side);
  const emptyNote = h('div', { class: 'graph-empty', hidden: true });
  graphWrap.append(emptyNote);

  root.append(
    h('p', { class: 'crumbs' }, h('a', { href: paths.clusters() }, 'Clusters'), ' / '),
    h('div', { class: 'page-head' }, heading, ctx.mayChange ? h('a', { class: 'btn', href: paths.clusterEdit(id) }, 'Edit cluster') : null),
    clusterInfo,
    h(
      'div',
      { class: 'toolbar topo-toolbar' },
      h('div', { class: 'group' }, refreshBtn, cancelBtn, h('label', { for: 'auto-refresh', class: 'inline' }, 'Auto-refresh ', autoSelect), changesBtn),
      h('div', { class: 'group' }, h('label', { for: 'view-level', class: 'inline' }, 'View ', levelSelect), collapseAll, idleGroup),
      h('div', { class: 'group grow' }, h('label', { for: 'process-search', class: 'inline' }, 'Search '), search, searchCount),
      h('div', { class: 'group', role: 'group', 'aria-label': 'Zoom' }, zoomOut, zoomIn, fitBtn),
    ),
    status,
    h(
      'div',
      { class: 'topo-layout' },
      graphWrap,
      resizer,
      side,
    ),
    listView,
  );

  const state: TopologyState = { scan: { state: 'waiting' } };
  // The time of the last answer as toLocaleTimeString() writes it; made (and
  // the browser's date formats loaded, tens of milliseconds) while the first
  // answer is on its way rather than when it has come.
  const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  timeFormat.format(0);
  // The index of the whole graph is made when something first asks for it
  // (details, a selection): the first drawing of a large answer needs none.
  let fullIndex: { model: GraphModel; index: ReturnType<typeof indexGraph> } | undefined;
  Object.defineProperty(state, 'fullIndex', {
    enumerable: true,
    get: () => {
      const model = state.model;
      if (!model) return undefined;
      if (fullIndex?.model !== model) fullIndex = { model, index: indexGraph(model) };
      return fullIndex.index;
    },
  });
  search.value = ctx.query.get('q') ?? '';
  /** The selection asked for by the address, made once the graph is drawn. */
  let wantedSelection = ctx.query.get('sel') ?? undefined;
  // The view: its level, the hosts expanded on the host map, idle processes
  // shown or not (undefined: hidden when the view is large). All in the URL.
  let level: ViewLevel | undefined = parseLevel(ctx.query.get('view'));
  const expanded = new Set<string>((ctx.query.get('expand') ?? '').split(',').filter(Boolean).map((host) => `h:${host}`));
  let showIdle: boolean | undefined = ctx.query.has('idle') ? ctx.query.get('idle') === '1' : undefined;
  /** Whether the changes since the previous answer are drawn (and listed). */
  let showChanges = ctx.query.get('changes') === '1';
  let loadingCtl: AbortController | undefined;
  let updatedAt: Date | undefined;

  const links = new ElementLinks(state, (elementId) => selectElement(elementId, true));
  // The details panel is filled once for the changes of one task (an expand
  // draws the view, selects the host and opens it: one panel, not three).
  let detailsDue = false;
  const showDetails = (): void => {
    if (detailsDue) return;
    detailsDue = true;
    queueMicrotask(() => {
      detailsDue = false;
      if (!signal.aborted) renderDetails(detailsPanel, state, links, hostTools);
    });
  };
  const showFailed = (): void => renderFailed(failedPanel, state, links);
  const showList = (): void => renderList(listView, listBody, state, links);
  const processSearch = new ProcessSearch({
    input: search,
    count: searchCount,
    panel: searchPanel,
    state,
    links,
    select: (elementId) => selectElement(elementId, true),
    onChange: () => writeAddress(),
  });
  const loadingOverlay = new LoadingOverlay(overlay);
  const auto = new AutoRefresh({
    choice: autoSelect,
    run: () => void refresh(),
    busy: () => loadingCtl !== undefined,
    onChange: (seconds) => {
      const q = new URLSearchParams(location.search);
      if (seconds > 0) q.set('refresh', String(seconds));
      else q.delete('refresh');
      ctx.replaceQuery(q);
    },
    signal,
  });
  listView.addEventListener('toggle', showList);

  signal.addEventListener('abort', () => {
    loadingCtl?.abort();
    loadingOverlay.stopTicking();
    processSearch.stop();
    state.view?.destroy();
    state.view = undefined;
  });

  // Selection.
  function selectElement(elementId: string, center: boolean): void {
    let view = state.view;
    if (!view) return;
    if (!view.has(elementId) && state.model && state.fullIndex?.nodes.has(elementId)) {
      // Not drawn in this view: show what holds it (expand its host, show idle processes).
      const node = state.fullIndex.nodes.get(elementId)!;
      if (node.kind !== 'process' || level === 'names') {
        // In the name view a process is shown by its name group.
        elementId = state.drawn?.shownAs.get(elementId) ?? elementId;
      } else {
        if (level === 'hosts' && node.parent) expanded.add(node.parent);
        if (state.drawn?.idleHidden) showIdle = true;
        drawView(performance.now());
        view = state.view;
      }
    }
    if (!view?.has(elementId)) return;
    view.select(elementId);
    state.selectedId = elementId;
    if (center) view.center(elementId);
    showDetails();
    writeAddress();
  }

  function clearSelection(): void {
    state.selectedId = undefined;
    state.view?.select(undefined);
    showDetails();
    writeAddress();
  }

  // A tap on a collapsed host of the host map opens it in place.
  function onTap(elementId: string | undefined): void {
    if (!elementId) return clearSelection();
    if (level === 'hosts' && elementId.startsWith('h:') && !expanded.has(elementId)) {
      setExpanded(elementId, true);
    }
    selectElement(elementId, false);
  }

  function setExpanded(hostId: string, open: boolean): void {
    if (open) expanded.add(hostId);
    else expanded.delete(hostId);
    drawView(performance.now());
    if (state.selectedId) selectElement(state.selectedId, false);
  }

  function hostTools(hostId: string): HTMLElement | null {
    if (level !== 'hosts' || !hostId.startsWith('h:')) return null;
    const open = expanded.has(hostId);
    const b = h('button', { type: 'button', class: 'btn btn-small' }, open ? 'Collapse this host' : 'Show its processes');
    b.addEventListener('click', () => {
      setExpanded(hostId, !open);
      selectElement(hostId, false);
    });
    return h('p', null, b);
  }

  // Drawing.
  const drawGraph = (topology: Topology, arrivedAt: number): void => {
    const next = buildGraph(topology);
    const stats = graphStats(next);
    const stateModelBefore = state.model;
    const same = state.view !== undefined && stateModelBefore !== undefined && sameGraph(stateModelBefore, next);
    state.model = next;
    if (level === undefined) level = defaultLevel(next.hosts.length + next.bare.length);
    if (same) {
      // Same graph as before: keep the positions and the view.
      state.drawn = levelView(shownModel(next), viewOptions());
      state.graphIndex = indexGraph(state.drawn.model);
      markReady(arrivedAt, stats.processes);
      return;
    }
    const before = stateModelBefore;
    if (before) {
      // A different answer: what changed since the one shown until now.
      state.previous = before;
      state.previousAt = updatedAt;
      state.changes = diffGraphs(before, next);
    }
    if (wantedSelection && !state.selectedId) state.selectedId = wantedSelection;
    // A new answer of the view on screen keeps its picture.
    drawView(arrivedAt, before !== undefined);
    if (wantedSelection) {
      const wanted = wantedSelection;
      wantedSelection = undefined;
      if (state.selectedId !== wanted) selectElement(wanted, true);
      else if (state.view?.has(wanted)) state.view.center(wanted);
    }
    markReady(arrivedAt, stats.processes);
  };

  /**
   * A large first answer that opens on the host map: the collapsed host map
   * is drawn straight from the answer, then the whole graph is built in
   * slices between frames, so that the map shows and answers input while it
   * is made. False when the answer takes the usual way.
   */
  const drawHostMapFirst = async (topology: Topology, arrivedAt: number, stop: AbortSignal): Promise<boolean> => {
    if (state.model || state.view || expanded.size > 0 || wantedSelection || showChanges || (level !== undefined && level !== 'hosts')) return false;
    if ((topology.edges?.length ?? 0) < HOST_MAP_FIRST_FROM) return false;
    const options = { ...(showIdle === undefined ? {} : { showIdle }), ...(state.cluster?.hosts ? { listedHosts: state.cluster.hosts } : {}) };
    const quick = collapsedHostMap(topology, options);
    if ((level ?? defaultLevel(quick.hosts + quick.addresses)) !== 'hosts') return false;
    level = 'hosts';
    state.drawn = quick;
    state.graphIndex = indexGraph(quick.model);
    state.view = createGraphView(quick.model, { container: graphEl, arrivedAt, onTap, grouped: true });
    graphWrap.dataset.drawnNodes = String(quick.model.hosts.length + quick.model.bare.length);
    graphWrap.dataset.drawnEdges = String(quick.model.edges.length);
    showViewControls();
    markReady(arrivedAt, quick.processes);
    let model: GraphModel;
    try {
      model = await buildGraphInSlices(topology, 8, stop);
    } catch (err) {
      if (isAbort(err)) return true;
      throw err;
    }
    if (stop.aborted || signal.aborted) return true;
    state.model = model;
    // What was asked for while the graph was being built (a host opened, another view).
    if (expanded.size > 0 || level !== 'hosts' || showIdle !== undefined) drawView(performance.now());
    else {
      processSearch.apply();
      showList();
    }
    return true;
  };

  const viewOptions = () => ({
    level: level ?? 'processes',
    expanded,
    ...(showIdle === undefined ? {} : { showIdle }),
    ...(state.cluster?.hosts ? { listedHosts: state.cluster.hosts } : {}),
  });

  /** The graph to draw: the answer, with the changes since the previous one when they are shown. */
  function shownModel(model: GraphModel): GraphModel {
    return showChanges && state.previous && state.changes ? withChanges(model, state.previous, state.changes) : model;
  }

  /**
   * Draws the chosen view of the whole graph anew. `refreshed`: the same view
   * of a new answer, drawn where the last one was (viewport and places kept,
   * what went fading out).
   */
  function drawView(arrivedAt: number, refreshed = false): void {
    const model = state.model;
    if (!model) return;
    const before = state.drawn;
    const drawn = levelView(shownModel(model), viewOptions());
    state.drawn = drawn;
    state.graphIndex = indexGraph(drawn.model);
    const previous = refreshed && state.view && before ? { held: state.view.hold(), removed: vanished(before.model, drawn.model) } : undefined;
    state.view?.destroy();
    state.view = undefined;
    state.view = createGraphView(drawn.model, { container: graphEl, arrivedAt, onTap, grouped: level !== 'processes', ...(previous ? { previous } : {}) });
    // What is drawn, for a reader of the page's markup (and its tests).
    graphWrap.dataset.drawnNodes = String(drawn.model.hosts.length + drawn.model.processes.length + drawn.model.bare.length);
    graphWrap.dataset.drawnEdges = String(drawn.model.edges.length);
    const selected = state.selectedId;
    if (selected && (state.graphIndex.nodes.has(selected) || state.graphIndex.edges.has(selected))) {
      state.view.select(selected);
    } else {
      state.selectedId = undefined;
    }
    processSearch.apply();
    showList();
    showEmpty();
    showViewControls();
    showDetails();
  }

  /** The level, idle and collapse controls, and the address bar, as the view is. */
  function showViewControls(): void {
    levelSelect.value = level ?? 'processes';
    const drawn = state.drawn;
    idleGroup.hidden = !drawn || (!drawn.idleHidden && showIdle !== true);
    idleToggle.checked = drawn ? !drawn.idleHidden : false;
    idleCount.textContent = drawn && drawn.hiddenIdle > 0 ? `(${drawn.hiddenIdle} hidden)` : '';
    collapseAll.hidden = level !== 'hosts' || expanded.size === 0;
    const c = state.changes;
    changesBtn.hidden = !c;
    if (c) {
      const n = changeCount(c);
      changesBtn.textContent = n.added + n.removed === 0 ? 'No changes' : `Changes: ${n.added} new · ${n.removed} gone`;
      changesBtn.setAttribute('aria-pressed', String(showChanges));
      changesBtn.classList.toggle('btn-active', showChanges);
    }
    graphWrap.dataset.changes = String(showChanges && c !== undefined);
    renderChanges(changesPanel, state, links, showChanges);
    graphWrap.dataset.level = level ?? 'processes';
    writeAddress();
  }

  /** The picture in the address: view level, expanded hosts, idle processes, selection, search. */
  // Writing the address costs the browser milliseconds each time (tens on
  // the first): it is written once after the frame that shows the change.
  let addressDue = false;
  function writeAddress(): void {
    if (addressDue) return;
    addressDue = true;
    void afterPaint().then(() => {
      addressDue = false;
      if (!signal.aborted) writeAddressNow();
    });
  }

  function writeAddressNow(): void {
    const q = new URLSearchParams(location.search);
    if (level) q.set('view', level);
    if (expanded.size > 0) q.set('expand', [...expanded].map((id) => id.slice(2)).sort().join(','));
    else q.delete('expand');
    if (showIdle === undefined) q.delete('idle');
    else q.set('idle', showIdle ? '1' : '0');
    if (state.selectedId) q.set('sel', state.selectedId);
    else q.delete('sel');
    if (search.value.trim()) q.set('q', search.value);
    else q.delete('q');
    if (showChanges) q.set('changes', '1');
    else q.delete('changes');
    const text = q.toString();
    if (text === location.search.replace(/^\?/, '')) return;
    ctx.replaceQuery(q);
  }

  levelSelect.addEventListener('change', () => {
    level = parseLevel(levelSelect.value) ?? 'processes';
    drawView(performance.now());
  });
  idleToggle.addEventListener('change', () => {
    showIdle = idleToggle.checked;
    drawView(performance.now());
  });
  changesBtn.addEventListener('click', () => {
    showChanges = !showChanges;
    drawView(performance.now());
  });
  collapseAll.addEventListener('click', () => {
    expanded.clear();
    drawView(performance.now());
  });

  /** An answer without anything to draw says so inside the graph area. */
  function showEmpty(): void {
    const m = state.model;
    const empty = m !== undefined && m.hosts.length === 0 && m.processes.length === 0 && m.bare.length === 0;
    emptyNote.hidden = !empty;
    graphWrap.dataset.empty = String(empty);
    if (!empty) return;
    const listed = state.cluster?.hosts?.length ?? 0;
    emptyNote.replaceChildren(
      h('p', { class: 'graph-empty-title' }, 'Nothing to draw'),
      h(
        'p',
        null,
        listed === 0
          ? 'This cluster lists no hosts. Edit the cluster to add the addresses of its hosts.'
          : 'No host answered with a process that matches the cluster’s rule.',
      ),
    );
  }

  /**
   * Resolves once what was drawn so far is on screen (two animation frames),
   * or after 200 ms in a tab that is not shown (where frames do not come).
   */
  function afterPaint(): Promise<void> {
    return new Promise((resolve) => {
      const timer = window.setTimeout(resolve, 200);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          window.clearTimeout(timer);
          resolve();
        }),
      );
    });
  }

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
    if (!state.model) return;
    const s = graphStats(state.model);
    const parts = [plural(s.hosts, 'host'), plural(s.processes, 'process', 'processes'), plural(s.sockets, 'connection')];
    if (s.bareHosts > 0) parts.push(plural(s.bareHosts, 'address without scan', 'addresses without scan'));
    status.textContent = `${parts.join(' · ')}${updatedAt ? ` · updated ${timeFormat.format(updatedAt)}` : ''}`;
  };

  // Loading.
  const setLoading = (on: boolean, startedAt = 0): void => {
    refreshBtn.disabled = on;
    cancelBtn.hidden = !on;
    graphWrap.setAttribute('aria-busy', String(on));
    if (on) loadingOverlay.show(startedAt, state.cluster?.hosts?.length, () => state.model !== undefined);
    else loadingOverlay.hide();
  };

  const refresh = async (): Promise<void> => {
    if (loadingCtl || signal.aborted) return;
    auto.cancel();
    const ctl = new AbortController();
    loadingCtl = ctl;
    const startedAt = performance.now();
    setLoading(true, startedAt);
    if (!state.model) graphWrap.dataset.graphState = 'loading';
    state.scan = { state: 'waiting' };
    showFailed();
    if (state.selectedId) showDetails();

    const topologyTask = getTopology(id, ctl.signal).then(
      async (answer) => {
        if (ctl.signal.aborted) return;
        const drawn = await drawHostMapFirst(answer.value, answer.arrivedAt, ctl.signal);
        if (!drawn) drawGraph(answer.value, answer.arrivedAt);
        if (ctl.signal.aborted || !state.model) return;
        updatedAt = new Date();
        updateStatus();
        showFailed();
        showDetails();
      },
      (err) => {
        if (isAbort(err)) return;
        const message = describeError(err);
        if (!state.model) graphWrap.dataset.graphState = 'error';
        status.replaceChildren(errorBox(message, state.model ? 'Refresh failed; showing the previous graph' : 'Could not load the topology'));
      },
    );
    const scanTask = scanCluster(id, ctl.signal).then(
      async (results) => {
        // The graph first: indexing a large scan answer waits until the
        // topology that came with it is drawn.
        await topologyTask;
        await afterPaint();
        if (ctl.signal.aborted) return;
        state.scan = { state: 'done', index: buildScanIndex(results) };
      },
      (err) => {
        if (isAbort(err)) return;
        state.scan = { state: 'failed', error: describeError(err) };
      },
    );
    await scanTask;
    if (!ctl.signal.aborted) {
      showFailed();
      showDetails();
      processSearch.apply();
    }
    await topologyTask;
    if (loadingCtl === ctl) loadingCtl = undefined;
    if (signal.aborted) return;
    setLoading(false);
    if (ctl.signal.aborted && !state.model) loadingOverlay.message('Stopped waiting. Press Refresh to ask the agents again.');
    auto.schedule();
  };

  cancelBtn.addEventListener('click', () => {
    const ctl = loadingCtl;
    loadingCtl = undefined;
    ctl?.abort();
    if (state.scan.state === 'waiting') state.scan = { state: 'failed', error: 'stopped waiting' };
    showFailed();
    setLoading(false);
    if (!state.model) loadingOverlay.message('Stopped waiting. Press Refresh to ask the agents again.');
    refreshBtn.focus();
  });
  refreshBtn.addEventListener('click', () => void refresh());

  // Zoom and keyboard.
  zoomIn.addEventListener('click', () => state.view?.zoomBy(1.25));
  zoomOut.addEventListener('click', () => state.view?.zoomBy(0.8));
  fitBtn.addEventListener('click', () => state.view?.fit());
  graphEl.addEventListener('keydown', (event) => {
    const view = state.view;
    if (!view || event.target !== graphEl) return;
    const step = 60;
    const actions: Record<string, () => void> = {
      ArrowLeft: () => view.panBy(step, 0),
      ArrowRight: () => view.panBy(-step, 0),
      ArrowUp: () => view.panBy(0, step),
      ArrowDown: () => view.panBy(0, -step),
      '+': () => view.zoomBy(1.25),
      '=': () => view.zoomBy(1.25),
      '-': () => view.zoomBy(0.8),
      '0': () => view.fit(),
      Escape: clearSelection,
    };
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  });

  // Start: the cluster first, so that a cluster that does not exist sends no scan.
  showDetails();
  showFailed();
  let c: Cluster;
  try {
    c = await getCluster(id, signal);
  } catch (err) {
    if (isAbort(err)) return;
    if (err instanceof ApiError && err.status === 404) {
      root.replaceChildren(
        h('p', { class: 'crumbs' }, h('a', { href: paths.clusters() }, 'Clusters'), ' / '),
        h('h1', null, 'No such cluster'),
        h('div', { class: 'empty-state', 'data-state': 'missing' }, h('p', null, `There is no cluster with id ${id}; it may have been deleted.`), h('a', { class: 'btn btn-primary', href: paths.clusters() }, 'Back to the clusters')),
      );
      ctx.setTitle('No such cluster');
      return;
    }
    // Another failure: the topology may still answer.
    clusterInfo.replaceChildren(errorBox(describeError(err), 'Could not read the cluster'));
    await refresh();
    return;
  }
  state.cluster = c;
  heading.textContent = `Topology of “${c.name}”`;
  ctx.setTitle(`Topology of ${c.name}`);
  const hosts = c.hosts ?? [];
  clusterInfo.textContent = `${c.description ? `${c.description} · ` : ''}${plural(hosts.length, 'host')} listed`;
  if (hosts.length === 0) clusterInfo.textContent += ' — add hosts to see a graph.';
  await refresh();
}
