#!/usr/bin/env node
// Screenshots of the front end at 1400 x 900 for the README, with the
// benchmark's synthetic cluster (cluster-data.mjs) answered by request
// interception, like the benchmark:
//
//   node bench/web/screenshots.mjs [--hosts 100] [--per-host 50] [--out docs/screenshots]
//
// Needs web/dist (scripts/build-web.sh) and /usr/bin/chromium.

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fulfillJson, launchBrowser, root, serveDist, textArg, twoFrames } from './chromium.mjs';
import { makeCluster, makeScan, topologyFromScan } from './cluster-data.mjs';

const HOSTS = Number(textArg('hosts', 100));
const PER_HOST = Number(textArg('per-host', 50));
const OUT = resolve(root, textArg('out', 'docs/screenshots'));

const scan = makeScan(HOSTS, PER_HOST);
const cluster = makeCluster(1, scan);
// A second answer after a deploy on the first host: one process went, one came
// with a connection to the next host.
const topology = topologyFromScan(scan);
const host0 = scan[0].host;
const gone = `${host0}_${scan[0].processes[2].pid}`;
const changed = {
  combos: topology.combos,
  nodes: [...topology.nodes.filter((n) => n.id !== gone), { comboId: host0, id: `${host0}_9999`, label: 'worker (9999)' }],
  edges: [...topology.edges.filter((e) => e.source !== gone && e.target !== gone), { source: `${host0}_9999`, target: `${scan[1].host}_${scan[1].processes[0].pid}` }],
};
let topologyCalls = 0;
const LEVELS = ['info', 'debug', 'warning', 'info'];
const run = [{ runtime: '2025-03-14T09:00:00Z', additional_info: { user_query: 'Why is checkout slow after the deploy?', workflow_id: 'bench-run' } }];
for (let i = 1; i < 20000; i++) {
  run.push({
    timestamp: new Date(Date.UTC(2025, 2, 14, 9) + i * 100).toISOString(),
    level: i % 997 === 0 ? 'error' : LEVELS[i % 4],
    event: i % 7 === 0 ? 'tool_call' : 'step',
    message: i % 997 === 0 ? `step ${i}: upstream timeout talking to the checkout pool` : `step ${i}: checking the pool of checkout`,
  });
}
const answers = {
  'GET /api/diagnosis/bench-run/detail': JSON.stringify(run),
  'POST /api/clusters/1/scan': JSON.stringify({ data: scan }),
  'GET /api/clusters/1': JSON.stringify({ data: cluster }),
  'GET /api/clusters': JSON.stringify({ data: [cluster, { ...makeCluster(2, scan.slice(0, 3)), name: 'checkout', description: 'payment path' }], page: 1, perpage: 10, total: 2 }),
};

mkdirSync(OUT, { recursive: true });
const server = await serveDist();
const base = server.base;
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.route('**/api/**', (route) => {
    const url = new URL(route.request().url());
    const key = `${route.request().method()} ${url.pathname}`;
    if (key === 'GET /api/cluster') {
      topologyCalls++;
      return fulfillJson(route, JSON.stringify({ data: topologyCalls > 1 ? changed : topology }));
    }
    const body = answers[key];
    if (body) return fulfillJson(route, body);
    return fulfillJson(route, '{"error":"not found"}', 404);
  });
  const ready = async () => {
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]', { timeout: 60_000 });
    await page.waitForSelector('[data-scan-state="done"]', { timeout: 60_000 });
    await twoFrames(page);
  };
  const shot = async (name) => {
    await page.screenshot({ path: join(OUT, `${name}.png`) });
    console.log(`wrote ${join(OUT, `${name}.png`)}`);
  };

  await page.goto(`${base}/clusters/1/topology`);
  await ready();
  await shot('host-map');

  await page.goto(`${base}/clusters/1/topology?view=hosts&expand=${scan[0].host}`);
  await ready();
  await page.locator('#process-search').fill(String(scan[0].processes[3].pid));
  await page.locator('#process-search').press('Enter');
  await page.waitForFunction(() => document.querySelector('#details-title')?.parentElement?.textContent?.includes('Sockets'));
  await page.locator('#process-search').fill('');
  await page.waitForFunction(() => document.querySelector('#search-count')?.textContent === '');
  await twoFrames(page);
  await shot('host-expanded');

  // The change view: the first host open, a second answer with a change, the changes shown.
  topologyCalls = 0;
  await page.goto(`${base}/clusters/1/topology?view=hosts&expand=${host0}&changes=1`);
  await ready();
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => document.querySelector('#show-changes')?.textContent?.startsWith('Changes:'));
  await twoFrames(page);
  await shot('changes');

  await page.goto(`${base}/clusters/1/topology?view=names`);
  await ready();
  await shot('by-name');

  await page.goto(`${base}/diagnosis/bench-run`);
  await page.waitForSelector('ol.timeline[data-ready="true"]', { timeout: 60_000 });
  await page.getByRole('button', { name: /Jump to first error/ }).click();
  await twoFrames(page);
  await shot('long-run');

  await page.goto(`${base}/clusters`);
  await page.waitForSelector('table.clusters');
  await shot('clusters');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.reload();
  await page.waitForSelector('table.clusters');
  await shot('clusters-dark');
} finally {
  await browser.close();
  server.close();
}
