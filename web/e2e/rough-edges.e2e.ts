// Regression tests for small faults of the front end, each reproduced the way
// an operator met it, in headless Chromium against the real morla-server and
// MariaDB (and one scripted agent for the details panel).

import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FakeAgent, process as proc, socket } from './support/agent';
import { launchBrowser } from './support/browser';
import { startServer, waitUntil, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-rough-edges', import.meta.url));
const A = '127.0.0.2';
const B = '127.0.0.3';
const ZONELESS_RUN = 'wf-zoneless';

function jsonl(lines: unknown[]): string {
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

let server: RunningServer;
let agent: FakeAgent;
let browser: BrowserContext;
let page: Page;

interface ApiCluster {
  id: number;
  name: string;
  hosts: string[] | null;
}

async function createCluster(body: Record<string, unknown>): Promise<ApiCluster> {
  const res = await fetch(`${server.baseUrl}/api/clusters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  expect(res.status).toBe(200);
  return ((await res.json()) as { data: ApiCluster }).data;
}

async function clusterNames(): Promise<string[]> {
  const res = await fetch(`${server.baseUrl}/api/clusters?per_page=100`);
  return ((await res.json()) as { data: ApiCluster[] | null }).data?.map((c) => c.name) ?? [];
}

beforeAll(async () => {
  server = await startServer({
    artifactsDir: ARTIFACTS,
    workflowLogs: {
      // The header's time has no zone; the records' times end in Z.
      'zoneless.jsonl': jsonl([
        { runtime: '2025-03-14 09:26:53', additional_info: { user_query: 'Zoneless header', workflow_id: ZONELESS_RUN } },
        { timestamp: '2025-03-14T09:26:54Z', event: 'tool_call', message: 'first step' },
        { timestamp: '2025-03-14T09:27:05.500Z', event: 'answer', message: 'second step' },
      ]),
    },
  });
  agent = new FakeAgent(A, [
    proc(100, 'nginx', 'nginx: worker process -c /etc/nginx/nginx.conf --with-a-long-command-line-for-the-table', [
      socket('LISTEN', { ip: '0.0.0.0', port: 8080 }, { ip: '', port: 0 }, 5),
      socket('ESTABLISHED', { ip: A, port: 50000 }, { ip: B, port: 443 }, 6),
      socket('ESTABLISHED', { ip: A, port: 50001 }, { ip: '10.200.200.200', port: 5432 }, 7),
    ]),
  ]);
  await agent.connect(server.rpcPort);
  await waitUntil(
    'agent registered',
    async () => {
      const res = await fetch(`${server.baseUrl}/api/clients`);
      return (((await res.json()) as { data: string[] | null }).data ?? []).includes(A);
    },
    10_000,
  );
  browser = await launchBrowser({ width: 1400, height: 900 }, { timezoneId: 'Asia/Shanghai' });
  page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
  // Going elsewhere from a form left edited: the browser's own question is
  // answered "leave" (the in-page question is a confirm, answered by the tests).
  page.on('dialog', (d) => {
    if (d.type() === 'beforeunload') void d.accept();
  });
});

afterAll(async () => {
  await browser?.close();
  agent?.close();
  await server?.stop();
});

const background = (selector: string) => page.locator(selector).first().evaluate((el) => getComputedStyle(el).backgroundColor);

describe('buttons', () => {
  test('primary, danger and small buttons keep their look; row actions stay on one line at 1400 px', async () => {
    await createCluster({ name: 'buttons', hosts: [A] });
    await page.goto(`${server.baseUrl}/clusters/new`);
    // --accent and --danger of the light theme.
    expect(await background('button[type="submit"].btn-primary')).toBe('rgb(47, 111, 223)');
    const small = await page.getByRole('button', { name: 'Add command-line rule' }).evaluate((el) => getComputedStyle(el).paddingTop);
    expect(small).toBe('3px');

    await page.goto(`${server.baseUrl}/clusters`);
    const del = page.getByRole('button', { name: 'Delete cluster buttons' });
    const edit = page.getByRole('link', { name: 'Edit buttons' });
    const [d, e] = [(await del.boundingBox())!, (await edit.boundingBox())!];
    expect(Math.abs(d.y - e.y)).toBeLessThan(2);
    expect(Math.abs(d.height - e.height)).toBeLessThan(2);
    await del.click();
    const confirm = page.locator('dialog').getByRole('button', { name: 'Delete' });
    expect(await confirm.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgb(180, 35, 24)');
    await page.locator('dialog').getByRole('button', { name: 'Cancel' }).click();
  });
});

describe('cluster form', () => {
  test('a duplicate name is said on the Name field, on create and on rename; the API answer is unchanged', async () => {
    await createCluster({ name: 'taken', hosts: [A] });
    const other = await createCluster({ name: 'other', hosts: [A] });

    // The API keeps its own texts.
    const direct = await fetch(`${server.baseUrl}/api/clusters`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'taken' }),
    });
    expect(((await direct.json()) as { error: string }).error).toMatch(/^failed to create cluster: Error 1062 \(23000\): Duplicate entry/);

    const nameError = page.locator('#name-error');
    for (const [url, button] of [
      [`${server.baseUrl}/clusters/new`, 'Create cluster'],
      [`${server.baseUrl}/clusters/${other.id}/edit`, 'Save changes'],
    ] as const) {
      await page.goto(url);
      await page.getByLabel('Name').fill('taken');
      await page.getByRole('button', { name: button }).click();
      await expect.poll(() => nameError.textContent()).toBe('A cluster with this name already exists');
      expect(await page.getByLabel('Name').getAttribute('aria-invalid')).toBe('true');
      expect(await page.locator('.form-error').textContent()).toBe('');
      expect(await page.locator('main').textContent()).not.toContain('Error 1062');
    }
    expect((await clusterNames()).filter((n) => n === 'taken')).toHaveLength(1);
  });

  test.each([
    ['not-a-host!!', 'Neither an IPv4/IPv6 address nor a host name: not-a-host!!'],
    ['300.1.1.1', 'Neither an IPv4/IPv6 address nor a host name: 300.1.1.1'],
    ['http://x', 'Neither an IPv4/IPv6 address nor a host name: http://x'],
  ])('the host %s is refused, saying agents are matched by address', async (host, text) => {
    await page.goto(`${server.baseUrl}/clusters/new`);
    await page.getByLabel('Name').fill(`bad-host-${host.length}`);
    await page.getByLabel('Hosts').fill(`10.0.0.1\n${host}`);
    await page.getByRole('button', { name: 'Create cluster' }).click();
    const error = page.locator('#hosts-error');
    await expect.poll(() => error.textContent()).toContain(text);
    expect(await error.textContent()).toContain('Agents are matched by the address they connect from');
    expect(await clusterNames()).not.toContain(`bad-host-${host.length}`);
  });

  test('a host name is accepted with a warning; a pid of 0 is refused', async () => {
    await page.goto(`${server.baseUrl}/clusters/new`);
    await page.getByLabel('Name').fill('pid-zero');
    await page.getByLabel('Hosts').fill('db-1.example.com');
    await page.getByLabel('Hosts').blur();
    await expect.poll(() => page.locator('#hosts-warning').textContent()).toContain('a host name matches no agent');
    await page.getByLabel('Process ids').fill('0');
    await page.getByRole('button', { name: 'Create cluster' }).click();
    await expect.poll(() => page.locator('#pids-error').textContent()).toContain('Not a process id: 0');
    expect(await clusterNames()).not.toContain('pid-zero');
  });

  test('leaving an edited form asks first; cancelling stays, accepting leaves', async () => {
    const c = await createCluster({ name: 'leave-me', hosts: [A] });
    await page.goto(`${server.baseUrl}/clusters/${c.id}/edit`);
    await page.getByLabel('Description').fill('changed');

    const asked: string[] = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Agents' }).click();
    await expect.poll(() => asked.length).toBe(1);
    expect(asked[0]).toContain('not saved');
    expect(new URL(page.url()).pathname).toBe(`/clusters/${c.id}/edit`);
    expect(await page.getByLabel('Description').inputValue()).toBe('changed');

    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Agents' }).click();
    await page.waitForURL('**/agents');
    expect(asked).toHaveLength(2);

    // An untouched form leaves without a question.
    await page.goto(`${server.baseUrl}/clusters/${c.id}/edit`);
    await expect.poll(() => page.getByLabel('Name').inputValue()).toBe('leave-me');
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Diagnosis' }).click();
    await page.waitForURL('**/diagnosis');
    expect(asked).toHaveLength(2);
  });
});

describe('diagnosis run', () => {
  test('offsets come from one clock when the header has no zone (browser in Asia/Shanghai)', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/${ZONELESS_RUN}`);
    const offsets = page.locator('ol.timeline .tl-offset');
    await expect.poll(() => offsets.count()).toBe(2);
    expect(await offsets.allTextContents()).toEqual(['+1.00 s', '+12.5 s']);
  });
});

describe('topology', () => {
  test('a cluster that does not exist shows one clear state and sends no scan', async () => {
    const asked: string[] = [];
    const onRequest = (r: { url(): string; method(): string }): void => void asked.push(`${r.method()} ${new URL(r.url()).pathname}`);
    page.on('request', onRequest);
    try {
      await page.goto(`${server.baseUrl}/clusters/999/topology`);
      await expect.poll(() => page.locator('h1').textContent()).toBe('No such cluster');
      expect(await page.locator('[data-state="missing"]').textContent()).toContain('no cluster with id 999');
      expect(await page.locator('.alert-error').count()).toBe(0);
      expect(await page.locator('.graph-wrap').count()).toBe(0);
    } finally {
      page.off('request', onRequest);
    }
    // Besides the question who is logged in (asked once as the page starts), only the cluster is asked for.
    expect(asked.filter((r) => r.includes('/api/') && r !== 'GET /api/session')).toEqual(['GET /api/clusters/999']);
  });

  test('an empty graph says so inside the graph area', async () => {
    const c = await createCluster({ name: 'no-hosts' });
    await page.goto(`${server.baseUrl}/clusters/${c.id}/topology`);
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    const note = page.locator('.graph-wrap .graph-empty');
    await expect.poll(() => note.isVisible()).toBe(true);
    expect(await note.textContent()).toContain('Nothing to draw');
    expect(await note.textContent()).toContain('lists no hosts');
  });

  test('the details drawer is wide enough for the socket table, resizable, and shows human start times', async () => {
    const c = await createCluster({ name: 'drawer', hosts: [A], rules: { cmd_line_rules: [{ process_name: 'nginx' }] } });
    await page.evaluate(() => localStorage.removeItem('morla.topology.sideWidth'));
    await page.goto(`${server.baseUrl}/clusters/${c.id}/topology`);
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    await page.waitForSelector('[data-scan-state="done"]');
    await page.locator('#process-search').fill('nginx');
    await page.locator('#process-search').press('Enter');
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('Sockets (3)');

    const side = page.locator('aside.side');
    expect((await side.boundingBox())!.width).toBeGreaterThanOrEqual(440);
    // Every column of the socket table is inside the panel.
    const cut = await page.locator('table.sockets').evaluate((t) => {
      const wrap = t.parentElement!;
      return t.scrollWidth - wrap.clientWidth;
    });
    expect(cut).toBeLessThanOrEqual(0);

    const started = details.locator('dd time');
    expect(await started.textContent()).toMatch(/^\d+ days ago$/);
    expect(await started.getAttribute('title')).toMatch(/2025/);
    expect(await details.textContent()).not.toContain('1741942800000');

    // The handle widens the drawer from the keyboard, and the width is kept.
    const before = (await side.boundingBox())!.width;
    await page.locator('.side-resizer').focus();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(async () => (await side.boundingBox())!.width).toBeGreaterThan(before + 30);
    await page.reload();
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    await expect.poll(async () => (await page.locator('aside.side').boundingBox())!.width).toBeGreaterThan(before + 30);
  });
});
