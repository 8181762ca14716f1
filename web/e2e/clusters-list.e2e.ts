// The cluster list in headless Chromium against the real server: search by
// name and host, sortable columns with the state in the address, and the
// dark look when the system asks for it.

import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser } from './support/browser';
import { startServer, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-clusters', import.meta.url));

let server: RunningServer;
let browser: BrowserContext;
let page: Page;

// Fourteen clusters: more than one page of ten.
const CLUSTERS = Array.from({ length: 14 }, (_, i) => ({
  name: `svc-${String.fromCharCode(97 + i)}`,
  hosts: i % 2 === 0 ? [`10.0.${i}.1`] : [`10.0.${i}.1`, '10.9.9.9'],
}));

beforeAll(async () => {
  server = await startServer({ artifactsDir: ARTIFACTS });
  for (const c of CLUSTERS) {
    const res = await fetch(`${server.baseUrl}/api/clusters`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(c),
    });
    expect(res.status).toBe(200);
  }
  browser = await launchBrowser({ width: 1400, height: 900 });
  page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const names = () => page.locator('table.clusters tbody th a').allTextContents();

describe('clusters list', () => {
  test('without a search or sort the server pages the list as before', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await expect.poll(names).toHaveLength(10);
    expect((await names())[0]).toBe('svc-a');
    expect(await page.locator('.status-line').first().textContent()).toBe('Showing 1–10 of 14 clusters');
  });

  test.each([
    ['svc-c', ['svc-c']],
    ['10.9.9.9', ['svc-b', 'svc-d', 'svc-f', 'svc-h', 'svc-j', 'svc-l', 'svc-n']],
    ['10.0.1', ['svc-b', 'svc-k', 'svc-l', 'svc-m', 'svc-n']],
  ])('a search for %s finds clusters by name and host', async (q, expected) => {
    await page.goto(`${server.baseUrl}/clusters`);
    await page.locator('#cluster-search').fill(q);
    await expect.poll(names).toEqual(expected);
    expect(new URL(page.url()).searchParams.get('q')).toBe(q);
    expect(await page.locator('.status-line').first().textContent()).toContain(`matching “${q}”`);
  });

  test('a column sorts both ways; the address keeps search and sort', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await page.locator('th[data-key="name"] button').click();
    await expect.poll(async () => (await names())[0]).toBe('svc-a');
    await page.locator('th[data-key="name"] button').click();
    await expect.poll(async () => (await names())[0]).toBe('svc-n');
    expect(await page.locator('th[data-key="name"]').getAttribute('aria-sort')).toBe('descending');
    const url = new URL(page.url());
    expect([url.searchParams.get('sort'), url.searchParams.get('dir')]).toEqual(['name', 'desc']);

    // Sorted by host count, with a search, from the address alone.
    await page.goto(`${server.baseUrl}/clusters?q=svc&sort=hosts&dir=desc&per_page=20`);
    await expect.poll(names).toHaveLength(14);
    const shown = await names();
    // Two hosts first (odd ones), then one, ties in id order.
    expect(shown.slice(0, 7)).toEqual(['svc-b', 'svc-d', 'svc-f', 'svc-h', 'svc-j', 'svc-l', 'svc-n']);
    expect(await page.locator('#cluster-search').inputValue()).toBe('svc');
  });

  test('an empty search result says so', async () => {
    await page.goto(`${server.baseUrl}/clusters?q=nothing-like-it`);
    await expect.poll(() => page.locator('main').textContent()).toContain('No cluster matches the search.');
  });
});

describe('dark mode', () => {
  test('follows the system setting', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    try {
      await page.goto(`${server.baseUrl}/clusters`);
      await expect.poll(names).toHaveLength(10);
      const look = await page.evaluate(() => ({
        page: getComputedStyle(document.documentElement).backgroundColor,
        text: getComputedStyle(document.body).color,
        table: getComputedStyle(document.querySelector('table.clusters thead th')!).backgroundColor,
      }));
      expect(look).toEqual({ page: 'rgb(18, 23, 31)', text: 'rgb(227, 232, 241)', table: 'rgb(32, 40, 54)' });
    } finally {
      await page.emulateMedia({ colorScheme: 'light' });
    }
    const light = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    expect(light).toBe('rgb(246, 247, 249)');
  });
});
