// A long workflow run in headless Chromium against the real server: 20,000
// records scroll through a list that keeps only the rows in view in the page,
// coloured and filtered by level, filtered by the text shown, the filters in
// the address, and a jump to the first error.

import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser } from './support/browser';
import { startServer, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-diagnosis', import.meta.url));
const RUN = 'wf-long-run';
const RECORDS = 20_000;
/** Records (0-based, after the header) that are errors. */
const ERRORS = [4321, 9000, 15000];
const LEVELS = ['info', 'debug', 'warning'];

function longRun(): string {
  const lines = [JSON.stringify({ runtime: '2025-03-14T09:00:00Z', additional_info: { user_query: 'A long run', workflow_id: RUN } })];
  for (let i = 0; i < RECORDS - 1; i++) {
    const level = ERRORS.includes(i) ? 'error' : LEVELS[i % LEVELS.length];
    const at = new Date(Date.UTC(2025, 2, 14, 9, 0, 0) + i * 100).toISOString();
    lines.push(JSON.stringify({ timestamp: at, level, event: 'step', message: `step ${i}${level === 'error' ? ' failed: upstream timeout' : ''}` }));
  }
  return lines.join('\n') + '\n';
}

let server: RunningServer;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  server = await startServer({ artifactsDir: ARTIFACTS, workflowLogs: { 'long.jsonl': longRun() } });
  browser = await launchBrowser({ width: 1400, height: 900 });
  page = await browser.newPage();
  page.setDefaultTimeout(30_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const rows = () => page.locator('ol.timeline > li');

describe('a long run', () => {
  test('keeps only the rows in view in the page and scrolls to the last record', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/${RUN}`);
    await expect.poll(() => page.locator('.status-line').first().textContent()).toBe(`${RECORDS} records`);
    const inPage = await rows().count();
    expect(inPage).toBeGreaterThan(5);
    expect(inPage).toBeLessThan(100);
    // No "more" button: the whole run scrolls.
    expect(await page.getByRole('button', { name: /more of/ }).count()).toBe(0);

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await expect.poll(async () => (await rows().last().locator('.tl-index').textContent()) ?? '').toBe(`#${RECORDS}`);
    expect(await rows().count()).toBeLessThan(100);
    await page.evaluate(() => window.scrollTo(0, 0));
    await expect.poll(async () => (await rows().first().locator('.tl-index').textContent()) ?? '').toBe('#1');
  });

  test('jumps to the first error and opens it; errors are marked', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/${RUN}`);
    const jump = page.getByRole('button', { name: 'Jump to first error (3)' });
    await jump.click();
    const first = page.locator(`ol.timeline > li[data-index="${ERRORS[0]! + 1}"]`);
    await expect.poll(() => first.count()).toBe(1);
    expect(await first.getAttribute('class')).toContain('tl-error');
    expect(await first.locator('details').getAttribute('open')).not.toBeNull();
    expect(await first.locator('summary').textContent()).toContain(`step ${ERRORS[0]} failed`);
    expect(await first.isVisible()).toBe(true);
  });

  test.each([
    ['?level=error', 3, 'error'],
    ['?level=warn', 6666 + 3, undefined],
    ['?q=failed', 3, 'error'],
    ['?q=step 12345', 1, undefined],
  ])('the filters in the address: %s', async (query, count, level) => {
    await page.goto(`${server.baseUrl}/diagnosis/${RUN}${query}`);
    await expect.poll(() => page.locator('.status-line').first().textContent()).toBe(`${count} ${count === 1 ? 'record' : 'records'} of ${RECORDS} match`);
    if (level) {
      const classes = await rows().evaluateAll((els) => els.map((e) => e.className));
      expect(classes.every((c) => c.includes(`tl-${level}`))).toBe(true);
    }
  });

  test('changing the level filter writes it into the address', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/${RUN}`);
    await page.locator('#record-level').selectOption('error');
    await expect.poll(() => page.locator('.status-line').first().textContent()).toBe(`3 records of ${RECORDS} match`);
    expect(new URL(page.url()).searchParams.get('level')).toBe('error');
    await page.locator('#record-filter').fill('9000');
    await expect.poll(() => page.locator('.status-line').first().textContent()).toBe(`1 record of ${RECORDS} match`);
    expect(new URL(page.url()).searchParams.get('q')).toBe('9000');
  });
});
