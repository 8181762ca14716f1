// The front end in headless Chromium against the real morla-server, a real
// MariaDB and scripted agents that dial in from 127.0.0.2 and 127.0.0.3.
//
// Cluster "web-e2e" lists both agent hosts and 127.0.0.9, which has no agent:
//   127.0.0.2  nginx (100)    ESTABLISHED :50000 -> 127.0.0.3:80, :50001 -> 127.0.0.9:5432
//   127.0.0.3  python3 (200)  ESTABLISHED :80 -> 127.0.0.2:50000
//              sshd (300)     not selected by the cluster's rule
// so the graph holds two groups, two process nodes, one connection seen from
// both ends between them, and one arrow to the bare address 127.0.0.9.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FakeAgent, process as proc, socket } from './support/agent';
import { launchBrowser } from './support/browser';
import { startServer, waitUntil, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e', import.meta.url));
const A = '127.0.0.2';
const B = '127.0.0.3';
const BARE = '127.0.0.9';
const RUN_ID = 'wf-7f3a-e2e';

function jsonl(lines: unknown[]): string {
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

const WORKFLOW_LOGS = {
  'run-1.jsonl': jsonl([
    { runtime: '2025-03-14T09:26:53Z', additional_info: { user_query: 'Why is checkout slow?', workflow_id: RUN_ID } },
    { timestamp: '2025-03-14T09:26:54Z', event: 'tool_call', tool: 'metrics', message: 'querying p99 latency of checkout' },
    { timestamp: '2025-03-14T09:26:57Z', event: 'answer', message: 'the database pool of checkout is exhausted' },
  ]),
  'run-2.jsonl': jsonl([
    { runtime: '2025-03-13T08:00:00Z', additional_info: { user_query: 'Disk full on db-2', workflow_id: 'wf-older-run' } },
  ]),
};

let server: RunningServer;
let agents: FakeAgent[] = [];
let browser: BrowserContext;
let page: Page;
let clusterId = 0;

async function api<T>(path: string): Promise<T> {
  const res = await fetch(server.baseUrl + path);
  return (await res.json()) as T;
}

async function shot(name: string): Promise<void> {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

beforeAll(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await startServer({ workflowLogs: WORKFLOW_LOGS, artifactsDir: ARTIFACTS });
  agents = [
    new FakeAgent(A, [
      proc(100, 'nginx', 'nginx: worker process -c /etc/nginx/nginx.conf', [
        socket('LISTEN', { ip: '0.0.0.0', port: 8080 }, { ip: '', port: 0 }, 5),
        socket('ESTABLISHED', { ip: A, port: 50000 }, { ip: B, port: 80 }, 6),
        socket('ESTABLISHED', { ip: A, port: 50001 }, { ip: BARE, port: 5432 }, 7),
      ], 12.5, 3.25),
    ]),
    new FakeAgent(B, [
      proc(200, 'python3', 'python3 -m app --port 80', [socket('ESTABLISHED', { ip: B, port: 80 }, { ip: A, port: 50000 })]),
      proc(300, 'sshd', '/usr/sbin/sshd -D', []),
    ]),
  ];
  for (const agent of agents) await agent.connect(server.rpcPort);
  await waitUntil(
    'agents registered',
    async () => {
      const hosts = (await api<{ data: string[] | null }>('/api/clients')).data ?? [];
      return hosts.includes(A) && hosts.includes(B);
    },
    10_000,
  );
  browser = await launchBrowser();
  page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
  // Leaving a form left edited: the browser's question is answered "leave".
  page.on('dialog', (d) => {
    if (d.type() === 'beforeunload') void d.accept();
  });
});

afterAll(async () => {
  await browser?.close();
  for (const agent of agents) agent.close();
  await server?.stop();
});

describe('clusters', () => {
  test('a cluster created through the form is listed and stored with its rule', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await page.getByRole('link', { name: 'New cluster' }).click();
    await page.waitForURL('**/clusters/new');
    await page.getByLabel('Name').fill('web-e2e');
    await page.getByLabel('Description').fill('checkout service');
    await page.getByLabel('Hosts').fill(`${A}\n${B}\n${BARE}`);
    await page.getByRole('button', { name: 'Add command-line rule' }).click();
    await page.getByLabel('Process name of rule 1').fill('nginx');
    await page.getByRole('button', { name: 'Add command-line rule' }).click();
    await page.getByLabel('Process name of rule 2').fill('python3');
    await page.getByLabel('Argument keyword of rule 2').fill('app');
    await page.getByRole('button', { name: 'Create cluster' }).click();

    await page.waitForURL((url) => url.pathname === '/clusters');
    await expect.poll(() => page.locator('main').textContent()).toMatch(/Cluster “web-e2e” created \(id \d+\)/);
    const row = page.locator('tr', { has: page.getByRole('link', { name: 'web-e2e', exact: true }) });
    await expect.poll(() => row.textContent()).toContain('checkout service');

    const list = await api<{ data: Array<{ id: number; name: string; hosts: string[]; rules: unknown }>; total: number }>('/api/clusters');
    const stored = list.data.find((c) => c.name === 'web-e2e');
    expect(stored).toBeDefined();
    clusterId = stored!.id;
    expect(stored!.hosts).toEqual([A, B, BARE]);
    expect(stored!.rules).toEqual({
      cmd_line_rules: [{ process_name: 'nginx' }, { process_name: 'python3', arg_keyword: 'app' }],
    });
  });

  test('a create refused for a taken name says so on the Name field', async () => {
    await page.goto(`${server.baseUrl}/clusters/new`);
    await page.getByLabel('Name').fill('web-e2e');
    await page.getByRole('button', { name: 'Create cluster' }).click();
    // The API answers with the database's duplicate-key text; the form
    // recognises it and says it in words on the field.
    await expect.poll(() => page.locator('#name-error').textContent()).toBe('A cluster with this name already exists');
    expect(await page.locator('.form-error').textContent()).toBe('');
    expect(new URL(page.url()).pathname).toBe('/clusters/new');
  });

  test('any other API error text is shown as it comes when a save fails', async () => {
    const created = await fetch(`${server.baseUrl}/api/clusters`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'web-e2e-gone' }),
    });
    const gone = ((await created.json()) as { data: { id: number } }).data.id;
    await page.goto(`${server.baseUrl}/clusters/${gone}/edit`);
    await expect.poll(() => page.getByLabel('Name').inputValue()).toBe('web-e2e-gone');
    // Deleted while the form is open.
    await fetch(`${server.baseUrl}/api/clusters/${gone}`, { method: 'DELETE' });
    await page.getByLabel('Description').fill('too late');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => page.locator('.form-error').textContent()).toContain('cluster not found');
    expect(await page.locator('#name-error').textContent()).toBe('');
  });

  test('an edit through the form is saved', async () => {
    await page.goto(`${server.baseUrl}/clusters/${clusterId}/edit`);
    const description = page.getByLabel('Description');
    await expect.poll(() => description.inputValue()).toBe('checkout service');
    await description.fill('checkout service, production');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.waitForURL((url) => url.pathname === '/clusters');
    await expect.poll(() => page.locator('main').textContent()).toContain('cluster updated: “web-e2e”');
    const got = await api<{ data: { description: string; hosts: string[] } }>(`/api/clusters/${clusterId}`);
    expect(got.data.description).toBe('checkout service, production');
    expect(got.data.hosts).toEqual([A, B, BARE]);
  });
});

describe('topology', () => {
  test('the graph holds the selected processes, their connection and the failed host', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await page.getByRole('link', { name: 'Topology of web-e2e' }).click();
    await page.waitForURL(`**/clusters/${clusterId}/topology`);
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    await page.waitForSelector('[data-scan-state="done"]');

    // Nothing is loading any more.
    expect(await page.getByRole('button', { name: 'Stop waiting' }).isVisible()).toBe(false);
    expect(await page.getByRole('button', { name: 'Refresh' }).isEnabled()).toBe(true);
    const statusLine = await page.locator('.status-line').first().textContent();
    expect(statusLine).toMatch(/2 hosts · 2 processes/);

    // The list view names every node and the far end of every arrow.
    await page.getByText('Hosts and processes as a list').click();
    const list = page.locator('.list-body');
    await expect.poll(() => list.textContent()).toContain('nginx (100)');
    const text = (await list.textContent()) ?? '';
    expect(text).toContain('python3 (200)');
    expect(text).not.toContain('sshd');
    const nginx = list.locator('li', { has: page.getByRole('button', { name: 'nginx (100)', exact: true }) }).first();
    const targets = (await nginx.locator('ul.targets').textContent()) ?? '';
    expect(targets).toContain('⇄ python3 (200)');
    expect(targets).toContain(`→ ${BARE}`);
    expect(text).toContain('Host addresses without scan result');

    // Both agents were asked with the cluster's rule.
    const rule = { cmd_line_rules: [{ process_name: 'nginx' }, { process_name: 'python3', arg_keyword: 'app' }] };
    for (const agent of agents) expect(agent.rules.at(-1)).toEqual(rule);

    const failed = page.locator('[data-scan-state="done"]');
    expect(await failed.textContent()).toContain(BARE);
    expect(await failed.textContent()).toContain('client not connected');

    // Search and select: the details come from the scan answer.
    await page.locator('#process-search').fill('python');
    await page.locator('#process-search').press('Enter');
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('python3 -m app --port 80');
    const detailText = (await details.textContent()) ?? '';
    expect(detailText).toContain('200');
    expect(detailText).toContain(`${B}:80`);
    await page.locator('#process-search').fill('');
    await page.locator('#process-search').press('Enter');
    await shot('topology');
  });

  test('a reload of the topology deep link draws the graph again', async () => {
    await page.reload();
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    expect(new URL(page.url()).pathname).toBe(`/clusters/${clusterId}/topology`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Topology of “web-e2e”');
  });
});

describe('large topology', () => {
  // Two hosts of 500 processes each, every one connected to its partner on the
  // other host, and those of the first host also to the bare address: more
  // elements than the graph library draws in time, so the page draws them on
  // its own canvas.
  const L1 = '127.0.0.4';
  const L2 = '127.0.0.5';
  const PER_HOST = 500;
  const large: FakeAgent[] = [];

  afterAll(() => {
    for (const agent of large) agent.close();
  });

  test('a large cluster is drawn; search, click and the details work on it', async () => {
    const first = [];
    const second = [];
    for (let i = 0; i < PER_HOST; i++) {
      first.push(
        proc(10000 + i, `svc-${i % 10}`, `/opt/svc/bin/svc --shard ${i}`, [
          socket('ESTABLISHED', { ip: L1, port: 40000 + i }, { ip: L2, port: 8000 + i }, 5),
          socket('ESTABLISHED', { ip: L1, port: 50000 + i }, { ip: BARE, port: 5432 }, 6),
        ]),
      );
      second.push(proc(20000 + i, `db-${i % 10}`, `/opt/db/bin/db --shard ${i}`, [socket('ESTABLISHED', { ip: L2, port: 8000 + i }, { ip: L1, port: 40000 + i }, 5)]));
    }
    large.push(new FakeAgent(L1, first), new FakeAgent(L2, second));
    for (const agent of large) await agent.connect(server.rpcPort);
    await waitUntil(
      'large agents registered',
      async () => {
        const hosts = (await api<{ data: string[] | null }>('/api/clients')).data ?? [];
        return hosts.includes(L1) && hosts.includes(L2);
      },
      10_000,
    );
    const created = await fetch(`${server.baseUrl}/api/clusters`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'web-e2e-large', hosts: [L1, L2, BARE] }),
    });
    const id = ((await created.json()) as { data: { id: number } }).data.id;
    const errors: string[] = [];
    const onError = (err: Error): void => void errors.push(err.message);
    page.on('pageerror', onError);
    try {
      await page.goto(`${server.baseUrl}/clusters/${id}/topology`);
      await page.waitForSelector('.graph-wrap[data-graph-state="ready"]', { timeout: 30_000 });
      await page.waitForSelector('[data-scan-state="done"]', { timeout: 30_000 });
      expect(await page.locator('.status-line').first().textContent()).toMatch(/2 hosts · 1000 processes/);

      // Search and Enter select the process and bring it to the middle of the view.
      await page.locator('#process-search').fill('10123');
      await page.locator('#process-search').press('Enter');
      const details = page.locator('section', { has: page.locator('#details-title') });
      await expect.poll(() => details.textContent()).toContain('/opt/svc/bin/svc --shard 123');
      const text = (await details.textContent()) ?? '';
      expect(text).toContain('db-3 (20123)');
      expect(text).toContain(BARE);

      // Escape clears the selection; a click on the middle of the view picks the process again.
      await page.locator('.graph').focus();
      await page.keyboard.press('Escape');
      await expect.poll(() => details.textContent()).not.toContain('--shard 123');
      const box = (await page.locator('.graph').boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await expect.poll(() => details.textContent()).toContain('/opt/svc/bin/svc --shard 123');

      // Zoom, pan and fit leave the page working.
      await page.mouse.wheel(0, -300);
      await page.mouse.move(box.x + 100, box.y + 100);
      await page.mouse.down();
      await page.mouse.move(box.x + 300, box.y + 200, { steps: 4 });
      await page.mouse.up();
      await page.getByRole('button', { name: 'Fit' }).click();
      expect(await details.textContent()).toContain('--shard 123');
      await shot('topology-large');
      expect(errors).toEqual([]);
    } finally {
      page.off('pageerror', onError);
      await fetch(`${server.baseUrl}/api/clusters/${id}`, { method: 'DELETE' });
    }
  });
});

describe('agents and diagnosis', () => {
  test('the agents page lists the connected hosts', async () => {
    await page.goto(`${server.baseUrl}/agents`);
    const table = page.locator('main table');
    await expect.poll(() => table.textContent()).toContain(A);
    expect(await table.textContent()).toContain(B);
  });

  test('the diagnosis list opens a run as a timeline that survives a reload', async () => {
    await page.goto(`${server.baseUrl}/diagnosis`);
    const rows = page.locator('table.runs tbody tr');
    await expect.poll(() => rows.count()).toBe(2);
    // Newest first.
    expect(await rows.first().textContent()).toContain('Why is checkout slow?');
    await page.locator('#run-filter').fill('disk');
    await expect.poll(() => rows.count()).toBe(1);
    await page.locator('#run-filter').fill('');
    await expect.poll(() => rows.count()).toBe(2);
    await shot('diagnosis-list');

    await page.getByRole('link', { name: 'Why is checkout slow?' }).click();
    await page.waitForURL(`**/diagnosis/${RUN_ID}`);
    const items = page.locator('ol.timeline > li');
    await expect.poll(() => items.count()).toBe(3);
    // Every record is shown: no "more" button.
    expect(await page.getByRole('button', { name: /more of/ }).isVisible()).toBe(false);
    const last = items.nth(2).locator('details');
    expect(await last.locator('summary').textContent()).toContain('the database pool of checkout is exhausted');
    await last.locator('summary').click();
    await expect.poll(() => last.getAttribute('open')).not.toBeNull();
    await shot('diagnosis-run');

    await page.reload();
    await expect.poll(() => page.locator('ol.timeline > li').count()).toBe(3);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Why is checkout slow?');
  });

  test('a run that is not indexed shows the server error', async () => {
    await page.goto(`${server.baseUrl}/diagnosis/no-such-run`);
    await expect.poll(() => page.locator('main').textContent()).toContain('diagnosis log not found');
  });
});

describe('clusters again', () => {
  test('deleting the cluster through the list asks first and removes it', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await page.getByRole('button', { name: 'Delete cluster web-e2e' }).click();
    await page.locator('dialog').getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => page.locator('main').textContent()).toContain('cluster deleted');
    const list = await api<{ total: number }>('/api/clusters');
    expect(list.total).toBe(0);
  });
});
