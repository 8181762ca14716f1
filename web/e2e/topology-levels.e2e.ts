// The topology page by level, in headless Chromium against the real server:
// the host map of a cluster of eight hosts, a host expanded in place and
// collapsed again, the processes grouped by name, the view kept in the
// address, and idle processes hidden with a count in a large view.
//
// Eight scripted agents, 127.0.0.11 … 127.0.0.18, in a ring: process "web"
// of each host holds a connection to "db" of the next one. Each host also
// runs "cron" without any connection. 127.0.0.30 is listed without an agent.

import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FakeAgent, process as proc, socket } from './support/agent';
import { launchBrowser } from './support/browser';
import { startServer, waitUntil, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-levels', import.meta.url));
const HOSTS = Array.from({ length: 8 }, (_, i) => `127.0.0.${11 + i}`);
const NO_AGENT = '127.0.0.30';
const IDLE_HOST = '127.0.0.40';
const IDLE = 350;

let server: RunningServer;
const agents: FakeAgent[] = [];
let browser: BrowserContext;
let page: Page;
let clusterId = 0;
let idleClusterId = 0;

async function create(body: Record<string, unknown>): Promise<number> {
  const res = await fetch(`${server.baseUrl}/api/clusters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return ((await res.json()) as { data: { id: number } }).data.id;
}

const wrap = () => page.locator('.graph-wrap');
const drawn = async (): Promise<{ level: string | null; nodes: number; edges: number }> => ({
  level: await wrap().getAttribute('data-level'),
  nodes: Number(await wrap().getAttribute('data-drawn-nodes')),
  edges: Number(await wrap().getAttribute('data-drawn-edges')),
});

beforeAll(async () => {
  server = await startServer({ artifactsDir: ARTIFACTS });
  HOSTS.forEach((host, i) => {
    const next = HOSTS[(i + 1) % HOSTS.length]!;
    const prev = HOSTS[(i - 1 + HOSTS.length) % HOSTS.length]!;
    agents.push(
      new FakeAgent(host, [
        proc(100, 'web', 'web --serve', [socket('ESTABLISHED', { ip: host, port: 40000 }, { ip: next, port: 5432 }, 5)]),
        proc(200, 'db', 'db --listen 5432', [socket('ESTABLISHED', { ip: host, port: 5432 }, { ip: prev, port: 40000 }, 5)]),
        proc(300, 'cron', '/usr/sbin/cron -f', []),
      ]),
    );
  });
  agents.push(
    new FakeAgent(IDLE_HOST, [
      proc(10, 'app', 'app', [socket('ESTABLISHED', { ip: IDLE_HOST, port: 1000 }, { ip: NO_AGENT, port: 5432 }, 5)]),
      ...Array.from({ length: IDLE }, (_, i) => proc(1000 + i, 'kworker', `[kworker/${i}]`, [])),
    ]),
  );
  for (const agent of agents) await agent.connect(server.rpcPort);
  await waitUntil(
    'agents registered',
    async () => {
      const res = await fetch(`${server.baseUrl}/api/clients`);
      const hosts = ((await res.json()) as { data: string[] | null }).data ?? [];
      return [...HOSTS, IDLE_HOST].every((h) => hosts.includes(h));
    },
    10_000,
  );
  clusterId = await create({ name: 'ring', hosts: [...HOSTS, NO_AGENT], rules: { cmd_line_rules: [{ process_name: 'web' }, { process_name: 'db' }, { process_name: 'cron' }] } });
  idleClusterId = await create({ name: 'idle', hosts: [IDLE_HOST, NO_AGENT], rules: { cmd_line_rules: [{ process_name: 'app' }, { process_name: 'kworker' }] } });
  browser = await launchBrowser({ width: 1400, height: 900 });
  page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
});

afterAll(async () => {
  await browser?.close();
  for (const agent of agents) agent.close();
  await server?.stop();
});

async function openTopology(query = ''): Promise<void> {
  await page.goto(`${server.baseUrl}/clusters/${clusterId}/topology${query}`);
  await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
  await page.waitForSelector('[data-scan-state="done"]');
}

describe('host map', () => {
  test('a cluster of eight hosts opens on the host map: one node per host, one edge per host pair', async () => {
    await openTopology();
    // 8 hosts and the address without agent; the ring's 8 host pairs.
    expect(await drawn()).toEqual({ level: 'hosts', nodes: 9, edges: 8 });
    expect(await page.locator('#view-level').inputValue()).toBe('hosts');
    await expect.poll(() => new URL(page.url()).searchParams.get('view')).toBe('hosts');
    // The status line still counts the whole cluster.
    expect(await page.locator('.status-line').first().textContent()).toMatch(/^8 hosts · 24 processes/);
  });

  test('a host expands in place into its processes and collapses again', async () => {
    await openTopology();
    await page.getByText('Hosts and processes as a list').click();
    await page.locator('.list-body').getByRole('button', { name: HOSTS[0], exact: true }).click();
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('Processes3');
    await details.getByRole('button', { name: 'Show its processes' }).click();
    // Its three processes; web to the next host, db from the previous one,
    // cron without a connection; the other six ring pairs stay.
    await expect.poll(drawn).toEqual({ level: 'hosts', nodes: 9 + 3, edges: 2 + 6 });
    await expect.poll(() => new URL(page.url()).searchParams.get('expand')).toBe(HOSTS[0]);
    expect(await page.getByRole('button', { name: 'Collapse all hosts' }).isVisible()).toBe(true);

    // The address opens the same picture.
    await page.reload();
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    await expect.poll(drawn).toEqual({ level: 'hosts', nodes: 12, edges: 8 });

    await page.getByRole('button', { name: 'Collapse all hosts' }).click();
    await expect.poll(drawn).toEqual({ level: 'hosts', nodes: 9, edges: 8 });
    await expect.poll(() => new URL(page.url()).searchParams.has('expand')).toBe(false);
  });

  test('a search for a process of a collapsed host opens that host and selects the process', async () => {
    await openTopology();
    await page.locator('#process-search').fill('db');
    await page.locator('#process-search').press('Enter');
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('db --listen 5432');
    await expect.poll(drawn).toEqual({ level: 'hosts', nodes: 12, edges: 8 });
  });

  test('a link with view, selection and search opens the same picture', async () => {
    await openTopology(`?view=hosts&sel=${encodeURIComponent(`p:${HOSTS[2]}_200`)}&q=cron`);
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('db --listen 5432');
    expect(await details.textContent()).toContain(HOSTS[2]);
    // The selected process's host is opened for it.
    await expect.poll(drawn).toEqual({ level: 'hosts', nodes: 12, edges: 8 });
    expect(await page.locator('#process-search').inputValue()).toBe('cron');
    expect(await page.locator('#search-count').textContent()).toBe('8 matches');
    const address = () => new URL(page.url()).searchParams;
    await expect.poll(() => [address().get('view'), address().get('expand'), address().get('sel'), address().get('q')]).toEqual([
      'hosts',
      HOSTS[2],
      `p:${HOSTS[2]}_200`,
      'cron',
    ]);
  });

  test('the name view groups processes by name across hosts', async () => {
    await openTopology('?view=names');
    // web, db and cron; web -> db as one edge with eight connections.
    expect(await drawn()).toEqual({ level: 'names', nodes: 3, edges: 1 });
    await page.locator('#view-level').selectOption('processes');
    // The process view as before: the address without agent has no node when nothing points at it.
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 8 + 24, edges: 8 });
    await expect.poll(() => new URL(page.url()).searchParams.get('view')).toBe('processes');
  });
});

describe('idle processes', () => {
  test('a large view hides processes without connections, with a count and a toggle', async () => {
    await page.goto(`${server.baseUrl}/clusters/${idleClusterId}/topology`);
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]');
    // One host and an address: the process view; 353 nodes are too many to show the idle ones.
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 1 + 1 + 1, edges: 1 });
    expect(await page.locator('#idle-count').textContent()).toBe(`(${IDLE} hidden)`);
    const toggle = page.getByLabel(/Show idle processes/);
    expect(await toggle.isChecked()).toBe(false);
    await toggle.check();
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 1 + 1 + IDLE + 1, edges: 1 });
    await expect.poll(() => new URL(page.url()).searchParams.get('idle')).toBe('1');
  });
});

describe('changes between scans', () => {
  test('after a scan change the toolbar counts what appeared and went, the graph and the panel show them', async () => {
    await openTopology('?view=processes');
    expect(await page.locator('#show-changes').isHidden()).toBe(true);

    // The first host's cron (300) ends; a new cron (400) starts that talks to the address without agent.
    const first = agents[0]!;
    first.setProcesses([
      proc(100, 'web', 'web --serve', [socket('ESTABLISHED', { ip: HOSTS[0]!, port: 40000 }, { ip: HOSTS[1]!, port: 5432 }, 5)]),
      proc(200, 'db', 'db --listen 5432', [socket('ESTABLISHED', { ip: HOSTS[0]!, port: 5432 }, { ip: HOSTS[7]!, port: 40000 }, 5)]),
      proc(400, 'cron', 'cron-worker', [socket('ESTABLISHED', { ip: HOSTS[0]!, port: 41000 }, { ip: NO_AGENT, port: 6379 }, 6)]),
    ]);
    await page.getByRole('button', { name: 'Refresh' }).click();
    const button = page.locator('#show-changes');
    // The new worker and its connection; the old cron.
    await expect.poll(() => button.textContent()).toBe('Changes: 2 new · 1 gone');
    expect(await button.getAttribute('aria-pressed')).toBe('false');
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 8 + 24 + 1, edges: 9 });

    await button.click();
    // The gone cron is drawn again, marked.
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 8 + 25 + 1, edges: 9 });
    await expect.poll(() => new URL(page.url()).searchParams.get('changes')).toBe('1');
    const panel = page.locator('section.changes');
    expect(await panel.locator('.change-list.added').first().textContent()).toContain(`cron (400) on ${HOSTS[0]}`);
    expect(await panel.locator('.change-list.removed').first().textContent()).toContain(`cron (300) on ${HOSTS[0]}`);
    expect(await panel.textContent()).toContain(`cron (400) → ${NO_AGENT}`);

    // A gone process can be selected from the list.
    await panel.getByRole('button', { name: `cron (300) on ${HOSTS[0]}` }).click();
    const details = page.locator('section', { has: page.locator('#details-title') });
    await expect.poll(() => details.textContent()).toContain('not in the latest scan answer');

    await button.click();
    await expect.poll(drawn).toEqual({ level: 'processes', nodes: 8 + 24 + 1, edges: 9 });
    expect(await panel.isHidden()).toBe(true);
  });
});

describe('a refresh keeps the picture', () => {
  // The second host's cron ends and a new one starts; the rest stays.
  const second = HOSTS[1]!;
  const processes = (cronPid: number) => {
    const next = HOSTS[2]!;
    return [
      proc(100, 'web', 'web --serve', [socket('ESTABLISHED', { ip: second, port: 40000 }, { ip: next, port: 5432 }, 5)]),
      proc(200, 'db', 'db --listen 5432', [socket('ESTABLISHED', { ip: second, port: 5432 }, { ip: HOSTS[0]!, port: 40000 }, 5)]),
      proc(cronPid, 'cron', '/usr/sbin/cron -f', []),
    ];
  };

  test.each([
    { view: `?view=hosts&expand=${second}`, renderer: 'host map with the host open' },
    { view: '?view=processes', renderer: 'process view' },
  ])('$renderer: zoom and pan stay, what went fades out, what came is drawn', async ({ view }) => {
    agents[1]!.setProcesses(processes(300));
    await openTopology(view);
    const graph = page.locator('.graph');
    await page.getByRole('button', { name: 'Zoom in' }).click();
    await graph.focus();
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => graph.getAttribute('data-viewport')).not.toBeNull();
    // Settled: the viewport no longer changes.
    let viewport = '';
    await expect
      .poll(async () => {
        const now = (await graph.getAttribute('data-viewport')) ?? '';
        const same = now === viewport;
        viewport = now;
        return same;
      })
      .toBe(true);
    const nodesBefore = Number(await wrap().getAttribute('data-drawn-nodes'));

    // Every value data-fading takes, from here on.
    await graph.evaluate((el) => {
      const seen: string[] = [];
      (window as unknown as { fadingSeen: string[] }).fadingSeen = seen;
      new MutationObserver(() => seen.push(el.dataset.fading ?? '')).observe(el, { attributes: true, attributeFilter: ['data-fading'] });
    });
    agents[1]!.setProcesses(processes(301));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => page.locator('#show-changes').textContent()).toBe('Changes: 1 new · 1 gone');
    // One process went (and nothing of its own was drawn but it): it faded out, and is gone.
    await expect.poll(() => page.evaluate(() => (window as unknown as { fadingSeen: string[] }).fadingSeen.join(','))).toBe('1,');
    expect(await graph.getAttribute('data-fading')).toBeNull();
    expect(await graph.getAttribute('data-viewport')).toBe(viewport);
    expect(Number(await wrap().getAttribute('data-drawn-nodes'))).toBe(nodesBefore);
    agents[1]!.setProcesses(processes(300));
  });
});
