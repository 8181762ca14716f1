// One workflow run: its records as a timeline of collapsible entries. Only the
// rows in view are in the page (a run may hold tens of thousands of records);
// the rest is room kept by padding, from measured or estimated row heights.
//
// A run still being written can be followed: the page asks for the run again
// every few seconds and, when the answer holds the records shown and more,
// appends the new ones (a log is only ever appended to); an answer that does
// not begin with them (the file was replaced) opens the run afresh.

import { getDiagnosisDetailTimed, isAbort } from '../api/client';
import {
  formatOffset,
  levelPasses,
  RECORD_LEVELS,
  recordLevel,
  runHeader,
  summarizeRecord,
  summaryText,
  type RecordLevel,
  type RecordSummary,
} from '../lib/diagnosis';
import { RowHeights } from '../lib/row-heights';
import { describeError } from '../lib/errors';
import { plural } from '../lib/format';
import { appendedRecords } from '../lib/live';
import { poll } from '../lib/poll';
import { paths } from '../routes';
import { errorBox, h, loading } from '../ui/dom';
import { jsonView } from '../ui/json-view';
import type { PageContext } from '../ui/page';

/** Height of a closed row before it is measured, and rows drawn beyond the view each way. */
const ROW_ESTIMATE = 40;
const OVERSCAN = 10;
/** How often a followed run is asked for again. */
export const FOLLOW_REFRESH_MS = 2000;

const LEVEL_TEXT: Record<RecordLevel, string> = { error: 'Errors', warn: 'Warnings and worse', info: 'Info and worse', debug: 'Debug and worse' };

function timelineItem(record: unknown, s: RecordSummary, level: RecordLevel | undefined, index: number, startAt: number | undefined, open: Set<number>): HTMLElement {
  const body = h('div', { class: 'tl-body' });
  const details = h(
    'details',
    { class: 'tl-entry', 'data-index': index },
    h(
      'summary',
      null,
      h('span', { class: 'tl-index' }, `#${index + 1}`),
      s.time ? h('time', { class: 'tl-time', datetime: s.at !== undefined ? new Date(s.at).toISOString() : null }, s.time) : null,
      s.at !== undefined && startAt !== undefined && index > 0 ? h('span', { class: 'tl-offset' }, formatOffset(s.at - startAt)) : null,
      index === 0 ? h('span', { class: 'tag tag-header' }, 'header') : null,
      level ? h('span', { class: `tag tag-level tag-${level}` }, level) : null,
      s.tags.map((t) => h('span', { class: 'tag' }, t)),
      h('span', { class: 'tl-preview' }, s.preview || (s.shape === 'object' ? '{ }' : s.shape)),
    ),
    body,
  );
  // The body is built on first opening: long runs stay fast.
  const build = (): void => {
    if (!details.open || body.childElementCount > 0) return;
    const raw = h('pre', { class: 'raw', hidden: true }, JSON.stringify(record, null, 2));
    const toggle = h('button', { type: 'button', class: 'btn btn-small', 'aria-pressed': 'false' }, 'Show raw JSON');
    const view = jsonView(record);
    toggle.addEventListener('click', () => {
      const showRaw = raw.hidden;
      raw.hidden = !showRaw;
      view.hidden = showRaw;
      toggle.textContent = showRaw ? 'Show readable view' : 'Show raw JSON';
      toggle.setAttribute('aria-pressed', String(showRaw));
    });
    body.append(h('div', { class: 'tl-tools' }, toggle), view, raw);
  };
  details.addEventListener('toggle', () => {
    if (details.open) open.add(index);
    else open.delete(index);
    build();
  });
  if (open.has(index)) {
    details.open = true;
    build();
  }
  return h('li', { class: level ? `tl-item tl-${level}` : 'tl-item', 'data-index': index }, details);
}

export async function renderDiagnosisRun(root: HTMLElement, ctx: PageContext): Promise<void> {
  const uuid = ctx.params.uuid;
  ctx.setTitle(`Run ${uuid}`);
  const heading = h('h1', null, `Run ${uuid}`);
  const wait = loading('Loading the run’s records…');
  root.append(h('p', { class: 'crumbs' }, h('a', { href: paths.diagnosis() }, 'Diagnosis'), ' / '), heading, wait);

  let records: unknown[];
  let arrivedAt = 0;
  try {
    ({ value: records, arrivedAt } = await getDiagnosisDetailTimed(uuid, ctx.signal));
  } catch (err) {
    if (isAbort(err)) return;
    wait.replaceWith(errorBox(describeError(err), 'Could not load this run'));
    return;
  }
  wait.remove();

  const header = runHeader(records);
  if (header.prompt) {
    heading.textContent = header.prompt;
    ctx.setTitle(header.prompt.slice(0, 60));
  }
  const recordCount = h('dd', { id: 'record-count' }, String(records.length));
  const meta = h(
    'dl',
    { class: 'meta' },
    h('dt', null, 'Run id'),
    h('dd', null, h('code', null, uuid)),
    header.runtime ? [h('dt', null, 'Started'), h('dd', null, header.runtime)] : null,
    h('dt', null, 'Records'),
    recordCount,
  );
  root.append(meta);
  const emptyNote = h('p', { class: 'empty', hidden: records.length > 0 }, 'This run has no readable records.');

  // Summaries are made for the rows drawn (and for all once the text filter
  // needs them); levels for all, as the level filter and the error count do.
  const summaryCache: Array<RecordSummary | undefined> = new Array(records.length);
  const summaryOf = (r: number): RecordSummary => (summaryCache[r] ??= summarizeRecord(records[r]));
  const levels = records.map((r) => recordLevel(r));
  let startAt: number | undefined;
  for (let r = 0; r < records.length && startAt === undefined; r++) startAt = summaryOf(r).at;
  let texts: string[] | undefined;
  let errorCount = levels.reduce((n, l) => n + (l === 'error' ? 1 : 0), 0);

  const filter = h('input', { id: 'record-filter', type: 'search', placeholder: 'Text in a record', autocomplete: 'off' });
  filter.value = ctx.query.get('q') ?? '';
  const levelSelect = h(
    'select',
    { id: 'record-level' },
    h('option', { value: '' }, 'All levels'),
    RECORD_LEVELS.map((l) => h('option', { value: l }, LEVEL_TEXT[l])),
  );
  const wantedLevel = ctx.query.get('level');
  if (wantedLevel && (RECORD_LEVELS as readonly string[]).includes(wantedLevel)) levelSelect.value = wantedLevel;
  const firstError = h('button', { type: 'button', class: 'btn btn-small' });
  const showErrorCount = (): void => {
    firstError.disabled = errorCount === 0;
    firstError.textContent = errorCount === 0 ? 'No errors' : `Jump to first error (${errorCount})`;
  };
  showErrorCount();
  const follow = h('button', { type: 'button', class: 'btn btn-small', id: 'follow-run', 'aria-pressed': 'false' }, 'Follow new records');
  const followStatus = h('span', { class: 'follow-status', 'aria-live': 'polite' });
  const expand = h('button', { type: 'button', class: 'btn btn-small' }, 'Expand all');
  const collapse = h('button', { type: 'button', class: 'btn btn-small' }, 'Collapse all');
  const download = h('a', { class: 'btn btn-small', download: `${uuid}.json`, href: '#' }, 'Download JSON');
  download.addEventListener('click', () => {
    const blob = new Blob([JSON.stringify(records, null, 2)], { type: 'application/json' });
    download.href = URL.createObjectURL(blob);
    setTimeout(() => URL.revokeObjectURL(download.href), 10_000);
  });
  const status = h('p', { class: 'status-line', 'aria-live': 'polite' });
  const list = h('ol', { class: 'timeline', 'aria-label': 'Records of the run' });
  root.append(
    h(
      'div',
      { class: 'toolbar' },
      h('label', { for: 'record-filter' }, 'Filter '),
      filter,
      h('label', { for: 'record-level', class: 'inline' }, 'Level ', levelSelect),
      firstError,
      expand,
      collapse,
      download,
      follow,
      followStatus,
    ),
    status,
    emptyNote,
    list,
  );

  // The rows that pass the filters, their heights, and which are open.
  let matching: number[] = [];
  let heights = new RowHeights(0, ROW_ESTIMATE);
  const open = new Set<number>();
  let shown = { first: -1, last: -1 };
  let frame = 0;

  /** Draws the rows in view (and a few beyond), then measures them. */
  const drawRows = (force = false): void => {
    const n = matching.length;
    if (n === 0) {
      for (const el of list.children) sizes.unobserve(el);
      list.replaceChildren();
      list.style.paddingTop = list.style.paddingBottom = '0px';
      shown = { first: -1, last: -1 };
      return;
    }
    const top = list.getBoundingClientRect().top;
    const viewTop = Math.max(0, -top);
    const viewBottom = Math.max(0, window.innerHeight - top);
    const first = Math.max(0, heights.indexAt(viewTop) - OVERSCAN);
    const last = Math.min(n - 1, heights.indexAt(viewBottom) + OVERSCAN);
    if (!force && first === shown.first && last === shown.last) return;
    shown = { first, last };
    // Rows still in view are kept as they are (open or not); only new ones are made.
    const kept = new Map<number, HTMLElement>();
    for (const el of list.children) kept.set(Number((el as HTMLElement).dataset.index), el as HTMLElement);
    const items: HTMLElement[] = [];
    const fresh: HTMLElement[] = [];
    for (let i = first; i <= last; i++) {
      const r = matching[i]!;
      let item = force ? undefined : kept.get(r);
      if (!item) {
        item = timelineItem(records[r], summaryOf(r), levels[r], r, startAt, open);
        fresh.push(item);
      }
      items.push(item);
    }
    // Rows that stay are not moved: the others go, the new ones go in around them.
    const wanted = new Set(items);
    for (const el of [...list.children]) {
      if (wanted.has(el as HTMLElement)) continue;
      sizes.unobserve(el);
      el.remove();
    }
    let at: ChildNode | null = list.firstChild;
    for (const item of items) {
      if (item === at) at = at.nextSibling;
      else list.insertBefore(item, at);
    }
    list.style.paddingTop = `${heights.offset(first)}px`;
    list.style.paddingBottom = `${heights.total() - heights.offset(last + 1)}px`;
    // New rows are measured once the browser lays them out (no layout forced here).
    for (const el of fresh) sizes.observe(el);
  };

  let rowGap: number | undefined;
  /** Takes the height of a row on screen; true when it differs from the one assumed. */
  const takeHeight = (item: Element, height: number): boolean => {
    const k = Array.prototype.indexOf.call(list.children, item);
    if (k < 0 || shown.first < 0) return false;
    rowGap ??= parseFloat(getComputedStyle(item).marginBottom) || 0;
    return heights.set(shown.first + k, height + rowGap);
  };
  /** The room above and below the rows drawn follows their heights; the rows in view are drawn again. */
  const heightsChanged = (): void => {
    list.style.paddingTop = `${heights.offset(shown.first)}px`;
    list.style.paddingBottom = `${heights.total() - heights.offset(shown.last + 1)}px`;
    schedule();
  };
  /** Takes the heights of all rows on screen; redraws when an estimate was off. */
  const measure = (): void => {
    let changed = false;
    for (const item of list.children) if (takeHeight(item, item.getBoundingClientRect().height)) changed = true;
    if (changed) heightsChanged();
  };
  // Rows drawn report their size after each layout that changes it.
  const sizes = new ResizeObserver((entries) => {
    if (ctx.signal.aborted) return;
    let changed = false;
    for (const entry of entries) {
      if (entry.target.parentNode !== list) continue;
      const box = entry.borderBoxSize?.[0];
      const height = box ? box.blockSize : entry.target.getBoundingClientRect().height;
      if (takeHeight(entry.target, height)) changed = true;
    }
    if (changed) heightsChanged();
  });

  const schedule = (): void => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (!ctx.signal.aborted) drawRows();
    });
  };

  const writeAddress = (): void => {
    const q = new URLSearchParams(location.search);
    if (filter.value.trim()) q.set('q', filter.value);
    else q.delete('q');
    if (levelSelect.value) q.set('level', levelSelect.value);
    else q.delete('level');
    ctx.replaceQuery(q);
  };

  const applyFilters = (): void => {
    const q = filter.value.trim().toLowerCase();
    const atLeast = (levelSelect.value || undefined) as RecordLevel | undefined;
    if (q && !texts) texts = records.map((_, i) => summaryText(i, summaryOf(i)));
    matching = [];
    for (let i = 0; i < records.length; i++) {
      if (!levelPasses(levels[i], atLeast)) continue;
      if (q && !texts![i]!.includes(q)) continue;
      matching.push(i);
    }
    const filtered = q !== '' || atLeast !== undefined;
    status.textContent = filtered ? `${plural(matching.length, 'record')} of ${records.length} match` : plural(records.length, 'record');
    heights = new RowHeights(matching.length, ROW_ESTIMATE);
    drawRows(true);
  };

  const onScroll = (): void => schedule();
  window.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', onScroll);
  // An entry opened or closed changes its height.
  // (Toggle does not bubble: caught on the way down, measured once the body is built.)
  list.addEventListener('toggle', () => requestAnimationFrame(() => measure()), true);
  ctx.signal.addEventListener('abort', () => {
    window.removeEventListener('scroll', onScroll);
    window.removeEventListener('resize', onScroll);
    cancelAnimationFrame(frame);
    sizes.disconnect();
    window.clearTimeout(timer);
  });

  let timer: number | undefined;
  filter.addEventListener('input', () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => {
      applyFilters();
      writeAddress();
    }, 150);
  });
  levelSelect.addEventListener('change', () => {
    applyFilters();
    writeAddress();
  });
  firstError.addEventListener('click', () => {
    // The first error among the rows shown; with the filters hiding every error, the filters go.
    let pos = matching.findIndex((r) => levels[r] === 'error');
    if (pos < 0) {
      filter.value = '';
      levelSelect.value = '';
      applyFilters();
      writeAddress();
      pos = matching.findIndex((r) => levels[r] === 'error');
    }
    if (pos < 0) return;
    const r = matching[pos]!;
    open.add(r);
    const listTop = list.getBoundingClientRect().top + window.scrollY;
    window.scrollTo({ top: listTop + heights.offset(pos) - 80 });
    drawRows(true);
    list.querySelector<HTMLElement>(`li[data-index="${r}"] summary`)?.focus({ preventScroll: true });
  });
  expand.addEventListener('click', () => {
    for (const r of matching) open.add(r);
    drawRows(true);
  });
  collapse.addEventListener('click', () => {
    open.clear();
    drawRows(true);
  });
  // Following: new records are appended as the run grows, and the view stays at its end.
  let following: AbortController | undefined;
  const addRecords = (added: unknown[]): void => {
    const from = records.length;
    for (const record of added) {
      records.push(record);
      const level = recordLevel(record);
      levels.push(level);
      if (level === 'error') errorCount++;
    }
    if (texts) for (let i = from; i < records.length; i++) texts.push(summaryText(i, summaryOf(i)));
    for (let r = from; r < records.length && startAt === undefined; r++) startAt = summaryOf(r).at;
    recordCount.textContent = String(records.length);
    emptyNote.hidden = records.length > 0;
    showErrorCount();
    applyFilters();
    window.scrollTo({ top: document.documentElement.scrollHeight });
  };
  const checkForMore = async (signal: AbortSignal): Promise<void> => {
    const next = (await getDiagnosisDetailTimed(uuid, signal)).value;
    if (signal.aborted) return;
    const added = appendedRecords(records, next);
    if (added === undefined) {
      // Not a continuation of what is shown: the run is opened afresh.
      ctx.navigate(location.pathname + location.search, { replace: true });
      return;
    }
    followStatus.textContent = added.length > 0 ? `${plural(added.length, 'new record')} at ${new Date().toLocaleTimeString()}` : `Following · checked ${new Date().toLocaleTimeString()}`;
    if (added.length > 0) addRecords(added);
  };
  follow.addEventListener('click', () => {
    if (following) {
      following.abort();
      following = undefined;
      follow.setAttribute('aria-pressed', 'false');
      follow.textContent = 'Follow new records';
      followStatus.textContent = '';
      return;
    }
    const controller = new AbortController();
    ctx.signal.addEventListener('abort', () => controller.abort());
    following = controller;
    follow.setAttribute('aria-pressed', 'true');
    follow.textContent = 'Stop following';
    followStatus.textContent = 'Following';
    window.scrollTo({ top: document.documentElement.scrollHeight });
    const task = async (): Promise<void> => {
      try {
        await checkForMore(controller.signal);
      } catch (err) {
        if (!isAbort(err)) followStatus.textContent = `Could not check for new records: ${describeError(err)}`;
      }
    };
    poll(task, { intervalMs: FOLLOW_REFRESH_MS, signal: controller.signal });
  });

  applyFilters();
  // Two frames later the first screen is painted.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (ctx.signal.aborted) return;
      performance.measure('morla:run-ready', { start: arrivedAt, end: performance.now(), detail: { records: records.length } });
      list.dataset.ready = 'true';
    }),
  );
}
