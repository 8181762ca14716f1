// Diagnosis: the workflow runs the server has indexed, filtered and sorted here.
// The list is asked for again every few seconds while the tab is shown; runs
// that appear meanwhile are marked new.

import { isAbort, listDiagnosis } from '../api/client';
import type { DiagnosisItem } from '../api/types';
import { filterSortRuns, type RunSortKey, type SortDir } from '../lib/diagnosis';
import { describeError } from '../lib/errors';
import { plural } from '../lib/format';
import { newRuns } from '../lib/live';
import { poll } from '../lib/poll';
import { paths } from '../routes';
import { errorBox, fill, h, loading } from '../ui/dom';
import type { PageContext } from '../ui/page';

const SORT_KEYS: RunSortKey[] = ['time', 'prompt', 'uuid', 'filename'];
const COLUMNS: Array<{ key: RunSortKey; label: string }> = [
  { key: 'time', label: 'Time' },
  { key: 'prompt', label: 'Prompt' },
  { key: 'uuid', label: 'Run id' },
  { key: 'filename', label: 'File' },
];
const MAX_ROWS = 500;
/** How often the list is asked for again while the page is shown. */
export const RUNS_REFRESH_MS = 5000;

export async function renderDiagnosisList(root: HTMLElement, ctx: PageContext): Promise<void> {
  ctx.setTitle('Diagnosis');
  const q = ctx.query;
  let query = q.get('q') ?? '';
  let sortKey: RunSortKey = SORT_KEYS.includes(q.get('sort') as RunSortKey) ? (q.get('sort') as RunSortKey) : 'time';
  let dir: SortDir = q.get('dir') === 'asc' ? 'asc' : 'desc';

  const filter = h('input', { id: 'run-filter', type: 'search', placeholder: 'Words in prompt, id, time or file', autocomplete: 'off' });
  filter.value = query;
  const refresh = h('button', { type: 'button', class: 'btn' }, 'Refresh');
  const status = h('p', { class: 'status-line', 'aria-live': 'polite' });
  const body = h('div', null, loading('Loading the runs…'));
  root.append(
    h('div', { class: 'page-head' }, h('h1', null, 'Diagnosis'), refresh),
    h('div', { class: 'toolbar' }, h('label', { for: 'run-filter' }, 'Filter '), filter),
    status,
    body,
  );

  let items: DiagnosisItem[] = [];
  let loaded = false;
  /** Runs that appeared after the page opened. */
  const fresh = new Set<string>();
  let lastAnswer = '';

  const saveQuery = (): void => {
    const next = new URLSearchParams();
    if (query) next.set('q', query);
    if (sortKey !== 'time') next.set('sort', sortKey);
    if (dir !== 'desc') next.set('dir', dir);
    ctx.replaceQuery(next);
  };

  const draw = (): void => {
    const rows = filterSortRuns(items, query, sortKey, dir);
    status.textContent =
      (query ? `${plural(rows.length, 'run')} of ${items.length} match` : plural(items.length, 'run')) +
      (fresh.size > 0 ? ` · ${plural(fresh.size, 'new run')} since the page opened` : '');
    if (items.length === 0) {
      body.replaceChildren(h('p', { class: 'empty' }, 'No workflow runs are indexed. Runs appear here as the workflow engine writes its logs.'));
      return;
    }
    const header = COLUMNS.map(({ key, label }) => {
      const active = key === sortKey;
      const button = h('button', { type: 'button', class: 'sort' }, label, h('span', { 'aria-hidden': 'true' }, active ? (dir === 'asc' ? ' ▲' : ' ▼') : ''));
      button.addEventListener('click', () => {
        if (active) dir = dir === 'asc' ? 'desc' : 'asc';
        else {
          sortKey = key;
          dir = key === 'time' ? 'desc' : 'asc';
        }
        saveQuery();
        draw();
        body.querySelector<HTMLButtonElement>(`th[data-key="${key}"] button`)?.focus();
      });
      return h('th', { scope: 'col', 'data-key': key, 'aria-sort': active ? (dir === 'asc' ? 'ascending' : 'descending') : 'none' }, button);
    });
    const shown = rows.slice(0, MAX_ROWS);
    fill(
      body,
      h(
        'div',
        { class: 'table-wrap' },
        h(
          'table',
          { class: 'data runs' },
          h('caption', { class: 'sr-only' }, 'Workflow runs; the column buttons sort'),
          h('thead', null, h('tr', null, header)),
          h(
            'tbody',
            null,
            shown.map((r) =>
              h(
                'tr',
                { class: fresh.has(r.uuid) ? 'run-new' : null },
                h('td', { class: 'nowrap' }, r.time || '—'),
                h(
                  'th',
                  { scope: 'row', class: 'prompt' },
                  h('a', { href: paths.diagnosisRun(r.uuid) }, r.prompt || '(no prompt)'),
                  fresh.has(r.uuid) ? [' ', h('span', { class: 'tag tag-new' }, 'new')] : null,
                ),
                h('td', null, h('code', null, r.uuid)),
                h('td', { class: 'muted' }, r.filename),
              ),
            ),
          ),
        ),
      ),
      rows.length > shown.length ? h('p', { class: 'muted' }, `Showing the first ${MAX_ROWS}; narrow the filter to see the rest.`) : null,
    );
  };

  let timer: number | undefined;
  filter.addEventListener('input', () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => {
      query = filter.value;
      saveQuery();
      draw();
    }, 120);
  });

  const load = async (): Promise<void> => {
    refresh.disabled = true;
    try {
      const next = await listDiagnosis(ctx.signal);
      // Drawn again only when the list changed: a quiet refresh leaves the table (and the focus) alone.
      const answer = JSON.stringify(next);
      if (loaded && answer === lastAnswer) return;
      if (loaded) for (const r of newRuns(items, next)) fresh.add(r.uuid);
      loaded = true;
      lastAnswer = answer;
      items = next;
      draw();
    } catch (err) {
      if (isAbort(err)) return;
      lastAnswer = '';
      body.replaceChildren(errorBox(describeError(err), 'Could not load the runs'));
    } finally {
      refresh.disabled = false;
    }
  };
  await load();
  const poller = poll(load, { intervalMs: RUNS_REFRESH_MS, signal: ctx.signal });
  refresh.addEventListener('click', () => void poller.now());
}
