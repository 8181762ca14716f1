// Views that keep themselves current, in headless Chromium against the real
// morla-server: the agents page with the real morla-agent (host name, OS, CPUs,
// heartbeat, load, connected since) and an agent that comes and goes while the
// page is open; the diagnosis list noticing a new run; a run followed while
// its log is written.

import { spawn, type ChildProcess } from 'node:child_process';
import { appendFileSync, existsSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FakeAgent } from './support/agent';
import { launchBrowser } from './support/browser';
import { findServerBinary, startServer, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-live', import.meta.url));
const RUN = 'wf-growing-run';
const LATER_RUN = 'wf-later-run';

const line = (record: unknown): string => `${JSON.stringify(record)}\n`;
const step = (n: number, level = 'info'): string =>
  line({ timestamp: new Date(Date.UTC(2025, 2, 14, 9, 0, n)).toISOString(), level, event: 'step', message: `step ${n}` });

let server: RunningServer;
let agentProcess: ChildProcess | undefined;
let browser: BrowserContext;
let page: Page;

/** The real agent beside the server binary (its build folder's cli/agent). */
function agentBinary(): string {
  const binary = join(dirname(dirname(findServerBinary())), 'agent', 'morla-agent');
  if (!existsSync(binary)) throw new Error(`${binary} not found: build the morla-agent target`);
  return binary;
}

beforeAll(async () => {
  server = await startServer({
    artifactsDir: ARTIFACTS,
    workflowLogs: {
      'growing.jsonl': line({ runtime: '2025-03-14T09:00:00Z', additional_info: { user_query: 'A run still going', workflow_id: RUN } }) + step(1) + step(2),
    },
  });
  agentProcess = spawn(
    agentBinary(),
    ['--host', '127.0.0.1', '--port', String(server.rpcPort), '--heartbeat-interval', '1s', '--client-id', 'live-e2e', '--log-level', 'warn'],
    { stdio: 'ignore' },
  );
  browser = await launchBrowser({ width: 1400, height: 900 });
  page = await browser.newPage();
  page.setDefaultTimeout(30_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
});

afterAll(async () => {
  await browser?.close();
  agentProcess?.kill('SIGTERM');
  await server?.stop();
});

describe('agents page', () => {
  test('shows what the real agent told the server and keeps itself current', async () => {
    await page.goto(`${server.baseUrl}/agents`);
    const real = page.locator('table.agents tbody tr', { has: page.locator('code', { hasText: /^127\.0\.0\.1:\d+$/ }) });
    await expect.poll(() => real.count()).toBe(1);
    await expect.poll(() => real.locator('.agent-hostname').textContent()).toBe(hostname());
    expect(await real.locator('.agent-os').textContent()).toMatch(/^linux\/\w+$/);
    expect(Number(await real.locator('.agent-cpus').textContent())).toBeGreaterThan(0);
    // The first heartbeats arrive within a second or two; the page shows them without a click.
    await expect.poll(() => real.locator('.agent-heartbeat time').count(), { timeout: 20_000 }).toBe(1);
    expect(await real.locator('.agent-heartbeat time').textContent()).toMatch(/^(just now|\d+ s ago)$/);
    const exact = (await real.locator('.agent-heartbeat time').getAttribute('title')) ?? '';
    expect(exact).not.toBe('');
    expect(await real.locator('.agent-load').textContent()).toMatch(/^\d+\.\d\d$/);
    expect(await real.locator('.agent-since time').getAttribute('datetime')).toMatch(/^\d{4}-\d\d-\d\dT/);
    await page.screenshot({ path: join(ARTIFACTS, 'agents.png') });

    // An agent that dials in while the page is open appears, and goes when it leaves.
    const other = new FakeAgent('127.0.0.3', []);
    await other.connect(server.rpcPort);
    const row = page.locator('table.agents tbody tr', { has: page.locator('code', { hasText: /^127\.0\.0\.3:\d+$/ }) });
    await expect.poll(() => row.count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => row.locator('.agent-hostname').textContent(), { timeout: 20_000 }).toBe('agent-127.0.0.3');
    expect(await row.locator('.agent-heartbeat').textContent()).toBe('—');
    other.close();
    await expect.poll(() => row.count(), { timeout: 20_000 }).toBe(0);
    expect(await real.count()).toBe(1);
  });
});

describe('diagnosis', () => {
  test('the list notices a new run without a reload', async () => {
    await page.goto(`${server.baseUrl}/diagnosis`);
    await expect.poll(() => page.locator('.status-line').textContent()).toBe('1 run');
    writeFileSync(
      join(server.logDir, 'later.jsonl'),
      line({ runtime: '2025-03-14T10:00:00Z', additional_info: { user_query: 'A later question', workflow_id: LATER_RUN } }),
    );
    const fresh = page.locator('tr.run-new', { has: page.getByRole('link', { name: 'A later question' }) });
    await expect.poll(() => fresh.count(), { timeout: 20_000 }).toBe(1);
    expect(await fresh.locator('.tag-new').textContent()).toBe('new');
    expect(await page.locator('.status-line').textContent()).toBe('2 runs · 1 new run since the page opened');
  });

  test('a run being written is followed: new records appear at its end', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/${RUN}`);
    await expect.poll(() => page.locator('#record-count').textContent()).toBe('3');
    await page.getByRole('button', { name: 'Follow new records' }).click();
    expect(await page.locator('#follow-run').getAttribute('aria-pressed')).toBe('true');

    appendFileSync(join(server.logDir, 'growing.jsonl'), step(3) + step(4, 'error'));
    await expect.poll(() => page.locator('#record-count').textContent(), { timeout: 20_000 }).toBe('5');
    await expect.poll(() => page.locator('ol.timeline > li').last().locator('.tl-index').textContent()).toBe('#5');
    expect(await page.locator('ol.timeline > li').last().getAttribute('class')).toContain('tl-error');
    expect(await page.getByRole('button', { name: 'Jump to first error (1)' }).count()).toBe(1);
    expect(await page.locator('.status-line').first().textContent()).toBe('5 records');

    // A line still being written shows once it is whole.
    const whole = JSON.stringify({ timestamp: '2025-03-14T09:00:05Z', level: 'info', event: 'step', message: 'step 5' });
    appendFileSync(join(server.logDir, 'growing.jsonl'), whole.slice(0, 20));
    await new Promise((r) => setTimeout(r, 3000));
    expect(await page.locator('#record-count').textContent()).toBe('5');
    appendFileSync(join(server.logDir, 'growing.jsonl'), `${whole.slice(20)}\n`);
    await expect.poll(() => page.locator('#record-count').textContent(), { timeout: 20_000 }).toBe('6');
    await expect.poll(() => page.locator('ol.timeline > li').last().textContent()).toContain('step 5');

    // Stopped: nothing more is fetched.
    await page.getByRole('button', { name: 'Stop following' }).click();
    appendFileSync(join(server.logDir, 'growing.jsonl'), step(6));
    await new Promise((r) => setTimeout(r, 5000));
    expect(await page.locator('#record-count').textContent()).toBe('6');
  });
});
