// Clusters: the paged list with links to each cluster's topology, edit and
// delete. Without a search or a sort of its own the server pages the list; with
// one, every cluster is read once and searched, sorted and paged here.

import { deleteCluster, isAbort, listClusters } from '../api/client';
import type { Cluster } from '../api/types';
import { ruleSummary } from '../lib/cluster-form';
import { filterClusters, listStateFromQuery, needsAll, sortClusters, type ClusterSortKey, type ListState } from '../lib/cluster-list';
import { describeError } from '../lib/errors';
import { formatApiTime, plural } from '../lib/format';
import { pageCount, pagingFromQuery, PER_PAGE_CHOICES, queryForPaging, rangeText } from '../lib/paging';
import { paths } from '../routes';
import { errorBox, h, loading } from '../ui/dom';
import { setFlash, takeFlash } from '../ui/flash';
import type { PageContext } from '../ui/page';
import { confirmDialog, pager } from '../ui/widgets';

const HOSTS_SHOWN = 3;
/** Reading every cluster: pages of this size, at most this many pages. */
const ALL_PAGE = 500;
const ALL_PAGES = 40;

async function listAll(signal: AbortSignal): Promise<Cluster[]> {
  const all: Cluster[] = [];
  for (let page = 1; page <= ALL_PAGES; page++) {
    const answer = await listClusters(page, ALL_PAGE, signal);
    const data = answer.data ?? [];
    all.push(...data);
    if (data.length === 0 || page * ALL_PAGE >= answer.total) break;
  }
  return all;
}

function queryFor(state: ListState, page: number, perPage: number): string {
  const q = new URLSearchParams(queryForPaging({ page, perPage }).replace(/^\?/, ''));
  if (state.q.trim()) q.set('q', state.q);
  if (state.sort) {
    q.set('sort', state.sort);
    if (state.dir === 'desc') q.set('dir', 'desc');
  }
  const text = q.toString();
  return text ? `?${text}` : '';
}

function hostsCell(hosts: string[] | null): HTMLElement {
  if (!hosts || hosts.length === 0) return h('td', { class: 'muted' }, 'none');
  const shown = hosts.slice(0, HOSTS_SHOWN).join(', ');
  const more = hosts.length > HOSTS_SHOWN ? ` and ${hosts.length - HOSTS_SHOWN} more` : '';
  return h('td', { title: hosts.join('\n') }, `${shown}${more}`);
}

export async function renderClusters(root: HTMLElement, ctx: PageContext): Promise<void> {
  ctx.setTitle('Clusters');
  const paging = pagingFromQuery(ctx.query);
  const list = listStateFromQuery(ctx.query);
  const hrefFor = (page: number, perPage = paging.perPage): string => paths.clusters(queryFor(list, page, perPage));
  const search = h('input', {
    id: 'cluster-search',
    type: 'search',
    placeholder: 'Name, description or host',
    autocomplete: 'off',
  });
  search.value = list.q;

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
      ctx.mayChange ? h('a', { class: 'btn btn-primary', href: paths.clusterNew() }, 'New cluster') : null,
    ),
    messages,
    h(
      'div',
      { class: 'toolbar' },
      h('label', { class: 'inline', for: 'cluster-search' }, 'Search ', search),
      status,
      h('label', { class: 'inline', for: 'per-page' }, 'Per page ', perPageSelect),
    ),
    body,
  );

  // Every cluster, once a search or a sort asked for them.
  let all: Cluster[] | undefined;
  let page = paging.page;

  const show = async (): Promise<void> => {
    let clusters: Cluster[];
    let total: number;
    let searchedTotal: number | undefined;
    try {
      if (needsAll(list)) {
        all ??= await listAll(ctx.signal);
        let rows = filterClusters(all, list.q);
        if (list.sort) rows = sortClusters(rows, list.sort, list.dir);
        searchedTotal = all.length;
        total = rows.length;
        const pagesNow = pageCount(total, paging.perPage);
        if (page > pagesNow) page = pagesNow;
        clusters = rows.slice((page - 1) * paging.perPage, page * paging.perPage);
      } else {
        const answer = await listClusters(page, paging.perPage, ctx.signal);
        clusters = answer.data ?? [];
        total = answer.total;
      }
    } catch (err) {
      if (isAbort(err)) return;
      body.replaceChildren(errorBox(describeError(err), 'Could not load the clusters'));
      return;
    }
    if (ctx.signal.aborted) return;
    const pages = pageCount(total, paging.perPage);
    status.textContent =
      searchedTotal !== undefined && list.q.trim()
        ? total === 0
          ? `No cluster matches “${list.q.trim()}” (${plural(searchedTotal, 'cluster')} in all)`
          : `${rangeText(page, paging.perPage, clusters.length, total)} matching “${list.q.trim()}”`
        : rangeText(page, paging.perPage, clusters.length, total);

    if (clusters.length === 0) {
      body.replaceChildren(
        searchedTotal !== undefined && searchedTotal > 0
          ? h('p', { class: 'empty' }, 'No cluster matches the search.')
          : total === 0
            ? h('p', { class: 'empty' }, 'No clusters yet.', ctx.mayChange ? [' ', h('a', { href: paths.clusterNew() }, 'Create the first one'), '.'] : null)
            : h('p', { class: 'empty' }, 'This page is empty. ', h('a', { href: hrefFor(pages) }, `Go to the last page (${pages})`), '.'),
      );
      return;
    }
    drawTable(clusters, total, pages);
  };

  const sortHeader = (key: ClusterSortKey, label: string, numeric = false): HTMLElement => {
    const active = list.sort === key;
    const button = h('button', { type: 'button', class: 'sort' }, label, h('span', { 'aria-hidden': 'true' }, active ? (list.dir === 'asc' ? ' ▲' : ' ▼') : ''));
    button.addEventListener('click', () => {
      if (active) list.dir = list.dir === 'asc' ? 'desc' : 'asc';
      else {
        list.sort = key;
        list.dir = key === 'updated' ? 'desc' : 'asc';
      }
      page = 1;
      ctx.replaceQuery(new URLSearchParams(queryFor(list, page, paging.perPage).replace(/^\?/, '')));
      void show().then(() => body.querySelector<HTMLElement>(`th[data-key="${key}"] button`)?.focus());
    });
    return h('th', { scope: 'col', class: numeric ? 'num' : null, 'data-key': key, 'aria-sort': active ? (list.dir === 'asc' ? 'ascending' : 'descending') : 'none' }, button);
  };

  let searchTimer: number | undefined;
  search.addEventListener('input', () => {
    window.clearTimeout(searchTimer);
    searchTimer = window.setTimeout(() => {
      list.q = search.value;
      page = 1;
      ctx.replaceQuery(new URLSearchParams(queryFor(list, page, paging.perPage).replace(/^\?/, '')));
      void show();
    }, 200);
  });
  ctx.signal.addEventListener('abort', () => window.clearTimeout(searchTimer));

  const drawTable = (clusters: Cluster[], total: number, pages: number): void => {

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
          const stillHasRows = clusters.length > 1 || page === 1;
          ctx.navigate(stillHasRows ? hrefFor(page) : hrefFor(page - 1), { replace: true });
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
          // A viewer sees no controls that would change the cluster.
          ctx.mayChange ? h('a', { class: 'btn btn-small', href: paths.clusterEdit(c.id), 'aria-label': `Edit ${c.name}` }, 'Edit') : null,
          ctx.mayChange ? del : null,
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
          h('caption', { class: 'sr-only' }, `Clusters, page ${page} of ${pages}; the column buttons sort`),
          h(
            'thead',
            null,
            h(
              'tr',
              null,
              sortHeader('id', 'ID', true),
              sortHeader('name', 'Name'),
              h('th', { scope: 'col' }, 'Description'),
              sortHeader('hosts', 'Hosts'),
              h('th', { scope: 'col' }, 'Rule'),
              sortHeader('updated', 'Updated'),
              h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')),
            ),
          ),
          h('tbody', null, rows),
        ),
      ),
      pager(page, pages, (p) => hrefFor(p)) ?? h('p', { class: 'muted small' }, plural(total, 'cluster')),
    );
  };

  await show();
}
