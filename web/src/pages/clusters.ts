// Clusters: the paged list with links to each cluster's topology, edit and delete.

import { deleteCluster, isAbort, listClusters } from '../api/client';
import type { Cluster } from '../api/types';
import { ruleSummary } from '../lib/cluster-form';
import { describeError } from '../lib/errors';
import { formatApiTime, plural } from '../lib/format';
import { pageCount, pagingFromQuery, PER_PAGE_CHOICES, queryForPaging, rangeText } from '../lib/paging';
import { paths } from '../routes';
import { errorBox, h, loading } from '../ui/dom';
import { setFlash, takeFlash } from '../ui/flash';
import type { PageContext } from '../ui/page';
import { confirmDialog, pager } from '../ui/widgets';

const HOSTS_SHOWN = 3;

function hostsCell(hosts: string[] | null): HTMLElement {
  if (!hosts || hosts.length === 0) return h('td', { class: 'muted' }, 'none');
  const shown = hosts.slice(0, HOSTS_SHOWN).join(', ');
  const more = hosts.length > HOSTS_SHOWN ? ` and ${hosts.length - HOSTS_SHOWN} more` : '';
  return h('td', { title: hosts.join('\n') }, `${shown}${more}`);
}

export async function renderClusters(root: HTMLElement, ctx: PageContext): Promise<void> {
  ctx.setTitle('Clusters');
  const paging = pagingFromQuery(ctx.query);
  const hrefFor = (page: number, perPage = paging.perPage): string => paths.clusters(queryForPaging({ page, perPage }));

  const perPageSelect = h(
    'select',
    { id: 'per-page', name: 'per_page' },
    [...new Set<number>([...PER_PAGE_CHOICES, paging.perPage])]
      .sort((a, b) => a - b)
      .map((n) => h('option', { value: n, selected: n === paging.perPage }, String(n))),
  );
  perPageSelect.addEventListener('change', () => ctx.navigate(hrefFor(1, Number(perPageSelect.value))));

  const status = h('div', { class: 'status-line', 'aria-live': 'polite' });
  const body = h('div', null, loading('Loading clusters…'));
  const flash = takeFlash();
  const messages = h('div', { class: 'messages' });
  if (flash) {
    messages.append(
      h(
        'div',
        { class: 'alert alert-success', role: 'status' },
        flash.text,
        ...flash.links.flatMap((l) => [' ', h('a', { href: l.href }, l.text)]),
      ),
    );
  }

  root.append(
    h(
      'div',
      { class: 'page-head' },
      h('h1', null, 'Clusters'),
      h('a', { class: 'btn btn-primary', href: paths.clusterNew() }, 'New cluster'),
    ),
    messages,
    h(
      'div',
      { class: 'toolbar' },
      status,
      h('label', { class: 'inline', for: 'per-page' }, 'Per page ', perPageSelect),
    ),
    body,
  );

  let clusters: Cluster[];
  let total: number;
  try {
    const answer = await listClusters(paging.page, paging.perPage, ctx.signal);
    clusters = answer.data ?? [];
    total = answer.total;
  } catch (err) {
    if (isAbort(err)) return;
    body.replaceChildren(errorBox(describeError(err), 'Could not load the clusters'));
    return;
  }

  const pages = pageCount(total, paging.perPage);
  status.textContent = rangeText(paging.page, paging.perPage, clusters.length, total);

  if (clusters.length === 0) {
    body.replaceChildren(
      total === 0
        ? h('p', { class: 'empty' }, 'No clusters yet. ', h('a', { href: paths.clusterNew() }, 'Create the first one'), '.')
        : h('p', { class: 'empty' }, 'This page is empty. ', h('a', { href: hrefFor(pages) }, `Go to the last page (${pages})`), '.'),
    );
    return;
  }

  const rows = clusters.map((c) => {
    const del = h('button', { type: 'button', class: 'btn btn-small btn-danger-outline' }, 'Delete');
    del.setAttribute('aria-label', `Delete cluster ${c.name}`);
    del.addEventListener('click', async () => {
      const ok = await confirmDialog(
        'Delete cluster?',
        `The cluster “${c.name}” (id ${c.id}) will be deleted. Its hosts and agents are not touched.`,
        'Delete',
      );
      if (!ok) {
        del.focus();
        return;
      }
      del.disabled = true;
      try {
        const message = await deleteCluster(c.id, ctx.signal);
        setFlash(`${message}: “${c.name}” (id ${c.id})`);
        const stillHasRows = clusters.length > 1 || paging.page === 1;
        ctx.navigate(stillHasRows ? hrefFor(paging.page) : hrefFor(paging.page - 1), { replace: true });
      } catch (err) {
        if (isAbort(err)) return;
        del.disabled = false;
        messages.replaceChildren(errorBox(describeError(err), `Could not delete “${c.name}”`));
      }
    });
    return h(
      'tr',
      null,
      h('td', { class: 'num' }, String(c.id)),
      h('th', { scope: 'row' }, h('a', { href: paths.topology(c.id) }, c.name || '(no name)')),
      h('td', { class: 'desc' }, c.description || ''),
      hostsCell(c.hosts),
      h('td', null, ruleSummary(c.rules)),
      h('td', { class: 'nowrap' }, formatApiTime(c.updated_at)),
      h(
        'td',
        { class: 'actions' },
        h('a', { class: 'btn btn-small', href: paths.topology(c.id), 'aria-label': `Topology of ${c.name}` }, 'Topology'),
        h('a', { class: 'btn btn-small', href: paths.clusterEdit(c.id), 'aria-label': `Edit ${c.name}` }, 'Edit'),
        del,
      ),
    );
  });

  body.replaceChildren(
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'data clusters' },
        h('caption', { class: 'sr-only' }, `Clusters, page ${paging.page} of ${pages}`),
        h(
          'thead',
          null,
          h(
            'tr',
            null,
            h('th', { scope: 'col', class: 'num' }, 'ID'),
            h('th', { scope: 'col' }, 'Name'),
            h('th', { scope: 'col' }, 'Description'),
            h('th', { scope: 'col' }, 'Hosts'),
            h('th', { scope: 'col' }, 'Rule'),
            h('th', { scope: 'col' }, 'Updated'),
            h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')),
          ),
        ),
        h('tbody', null, rows),
      ),
    ),
    pager(paging.page, pages, (p) => hrefFor(p)) ?? h('p', { class: 'muted small' }, plural(total, 'cluster')),
  );
}
