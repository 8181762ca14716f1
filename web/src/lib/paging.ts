// Paging of the cluster list: reading the page from the URL and drawing the pager.

export const DEFAULT_PER_PAGE = 10;
export const PER_PAGE_CHOICES = [10, 20, 50, 100] as const;
const MAX_PER_PAGE = 500;

export interface Paging {
  page: number;
  perPage: number;
}

function positiveInt(text: string | null, max: number): number | undefined {
  if (text === null || !/^\d{1,9}$/.test(text)) return undefined;
  const value = Number(text);
  return value >= 1 && value <= max ? value : undefined;
}

/** page and per_page from a query string; bad or missing values give the defaults. */
export function pagingFromQuery(query: URLSearchParams): Paging {
  return {
    page: positiveInt(query.get('page'), Number.MAX_SAFE_INTEGER) ?? 1,
    perPage: positiveInt(query.get('per_page'), MAX_PER_PAGE) ?? DEFAULT_PER_PAGE,
  };
}

/** The query string for a page, leaving out default values. */
export function queryForPaging({ page, perPage }: Paging): string {
  const q = new URLSearchParams();
  if (page !== 1) q.set('page', String(page));
  if (perPage !== DEFAULT_PER_PAGE) q.set('per_page', String(perPage));
  const text = q.toString();
  return text ? `?${text}` : '';
}

/** Number of pages for a total; an empty list still has one page. */
export function pageCount(total: number, perPage: number): number {
  if (perPage <= 0 || total <= 0) return 1;
  return Math.ceil(total / perPage);
}

export type PagerItem = number | 'gap';

/**
 * The page buttons to show: always the first and last page, the current one
 * with `around` neighbours each side, and gaps where pages are skipped.
 * A gap never stands for a single page: that page is shown instead.
 */
export function pagerItems(current: number, count: number, around = 1): PagerItem[] {
  if (count <= 1) return [1];
  const page = Math.min(Math.max(current, 1), count);
  const shown = new Set<number>([1, count]);
  for (let p = page - around; p <= page + around; p++) if (p >= 1 && p <= count) shown.add(p);
  const sorted = [...shown].sort((a, b) => a - b);
  const items: PagerItem[] = [];
  let prev = 0;
  for (const p of sorted) {
    if (p - prev === 2) items.push(prev + 1);
    else if (p - prev > 2) items.push('gap');
    items.push(p);
    prev = p;
  }
  return items;
}

/** "Showing 11–20 of 35 clusters", or a text for an empty page. */
export function rangeText(page: number, perPage: number, rows: number, total: number, noun = 'clusters'): string {
  if (total === 0) return `No ${noun} yet`;
  if (rows === 0) return `No ${noun} on page ${page} (${total} in all)`;
  const first = (page - 1) * perPage + 1;
  const last = first + rows - 1;
  return `Showing ${first}–${last} of ${total} ${noun}`;
}
