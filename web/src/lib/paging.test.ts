import { describe, expect, it } from 'vitest';
import { pageCount, pagerItems, pagingFromQuery, queryForPaging, rangeText } from './paging';

describe('pagingFromQuery', () => {
  it.each([
    ['', 1, 10],
    ['page=3&per_page=20', 3, 20],
    ['page=0&per_page=0', 1, 10],
    ['page=-2&per_page=-5', 1, 10],
    ['page=abc&per_page=1e3', 1, 10],
    ['page=+2', 1, 10],
    ['page=2.5', 1, 10],
    ['page=&per_page=', 1, 10],
    ['per_page=500', 1, 500],
    ['per_page=501', 1, 10],
    ['page=99999999999', 1, 10],
  ])('%s', (query, page, perPage) => {
    expect(pagingFromQuery(new URLSearchParams(query))).toEqual({ page, perPage });
  });

  it('writes back only what differs from the defaults', () => {
    expect(queryForPaging({ page: 1, perPage: 10 })).toBe('');
    expect(queryForPaging({ page: 2, perPage: 10 })).toBe('?page=2');
    expect(queryForPaging({ page: 1, perPage: 50 })).toBe('?per_page=50');
    const round = pagingFromQuery(new URLSearchParams(queryForPaging({ page: 7, perPage: 20 }).slice(1)));
    expect(round).toEqual({ page: 7, perPage: 20 });
  });
});

describe('pageCount', () => {
  it.each([
    [0, 10, 1],
    [1, 10, 1],
    [10, 10, 1],
    [11, 10, 2],
    [35, 10, 4],
    [5, 0, 1],
  ])('%i rows at %i per page', (total, perPage, pages) => {
    expect(pageCount(total, perPage)).toBe(pages);
  });
});

describe('pagerItems', () => {
  it.each([
    [1, 1, [1]],
    [1, 3, [1, 2, 3]],
    [1, 10, [1, 2, 'gap', 10]],
    [5, 10, [1, 'gap', 4, 5, 6, 'gap', 10]],
    // A gap of one page shows the page instead.
    [4, 10, [1, 2, 3, 4, 5, 'gap', 10]],
    [10, 10, [1, 'gap', 9, 10]],
    // A page beyond the end is clamped.
    [50, 4, [1, 2, 3, 4]],
  ])('page %i of %i', (current, count, expected) => {
    expect(pagerItems(current, count)).toEqual(expected);
  });
});

describe('rangeText', () => {
  it.each([
    [1, 10, 0, 0, 'No clusters yet'],
    [1, 10, 10, 35, 'Showing 1–10 of 35 clusters'],
    [4, 10, 5, 35, 'Showing 31–35 of 35 clusters'],
    [9, 10, 0, 35, 'No clusters on page 9 (35 in all)'],
  ])('page %i per %i with %i rows of %i', (page, perPage, rows, total, text) => {
    expect(rangeText(page, perPage, rows, total)).toBe(text);
  });
});
