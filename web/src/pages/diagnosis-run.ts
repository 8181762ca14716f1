// One workflow run: its records as a timeline of collapsible entries.

import { getDiagnosisDetail, isAbort } from '../api/client';
import { formatOffset, recordMatches, runHeader, summarizeRecord } from '../lib/diagnosis';
import { describeError } from '../lib/errors';
import { plural } from '../lib/format';
import { paths } from '../routes';
import { errorBox, h, loading } from '../ui/dom';
import { jsonView } from '../ui/json-view';
import type { PageContext } from '../ui/page';

const BATCH = 300;

function timelineItem(record: unknown, index: number, startAt: number | undefined): HTMLElement {
  const s = summarizeRecord(record);
  const body = h('div', { class: 'tl-body' });
  const details = h(
    'details',
    { class: 'tl-entry' },
    h(
      'summary',
      null,
      h('span', { class: 'tl-index' }, `#${index + 1}`),
      s.time ? h('time', { class: 'tl-time', datetime: s.at !== undefined ? new Date(s.at).toISOString() : null }, s.time) : null,
      s.at !== undefined && startAt !== undefined && index > 0 ? h('span', { class: 'tl-offset' }, formatOffset(s.at - startAt)) : null,
      index === 0 ? h('span', { class: 'tag tag-header' }, 'header') : null,
      s.tags.map((t) => h('span', { class: 'tag' }, t)),
      h('span', { class: 'tl-preview' }, s.preview || (s.shape === 'object' ? '{ }' : s.shape)),
    ),
    body,
  );
  // The body is built on first opening: long runs stay fast.
  details.addEventListener('toggle', () => {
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
  });
  return h('li', { class: 'tl-item' }, details);
}

export async function renderDiagnosisRun(root: HTMLElement, ctx: PageContext): Promise<void> {
  const uuid = ctx.params.uuid;
  ctx.setTitle(`Run ${uuid}`);
  const heading = h('h1', null, `Run ${uuid}`);
  const wait = loading('Loading the run’s records…');
  root.append(h('p', { class: 'crumbs' }, h('a', { href: paths.diagnosis() }, 'Diagnosis'), ' / '), heading, wait);

  let records: unknown[];
  try {
    records = await getDiagnosisDetail(uuid, ctx.signal);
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
  const meta = h(
    'dl',
    { class: 'meta' },
    h('dt', null, 'Run id'),
    h('dd', null, h('code', null, uuid)),
    header.runtime ? [h('dt', null, 'Started'), h('dd', null, header.runtime)] : null,
    h('dt', null, 'Records'),
    h('dd', null, String(records.length)),
  );
  root.append(meta);

  if (records.length === 0) {
    root.append(h('p', { class: 'empty' }, 'This run has no readable records.'));
    return;
  }

  const startAt = records.map((r) => summarizeRecord(r).at).find((t) => t !== undefined);
  const filter = h('input', { id: 'record-filter', type: 'search', placeholder: 'Text in a record', autocomplete: 'off' });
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
  const more = h('button', { type: 'button', class: 'btn' });
  root.append(
    h('div', { class: 'toolbar' }, h('label', { for: 'record-filter' }, 'Filter '), filter, expand, collapse, download),
    status,
    list,
    more,
  );

  let matching: number[] = [];
  let shown = 0;
  const showMore = (): void => {
    const end = Math.min(shown + BATCH, matching.length);
    const frag = document.createDocumentFragment();
    for (let i = shown; i < end; i++) frag.append(timelineItem(records[matching[i]], matching[i], startAt));
    list.append(frag);
    shown = end;
    more.hidden = shown >= matching.length;
    more.textContent = `Show ${Math.min(BATCH, matching.length - shown)} more of ${matching.length - shown}`;
  };
  const draw = (): void => {
    const q = filter.value;
    matching = records.map((_, i) => i).filter((i) => recordMatches(records[i], q));
    status.textContent = q.trim() ? `${plural(matching.length, 'record')} of ${records.length} match` : plural(records.length, 'record');
    list.replaceChildren();
    shown = 0;
    showMore();
  };
  more.addEventListener('click', showMore);
  let timer: number | undefined;
  filter.addEventListener('input', () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(draw, 150);
  });
  expand.addEventListener('click', () => list.querySelectorAll('details.tl-entry').forEach((d) => ((d as HTMLDetailsElement).open = true)));
  collapse.addEventListener('click', () => list.querySelectorAll('details').forEach((d) => ((d as HTMLDetailsElement).open = false)));
  draw();
}
