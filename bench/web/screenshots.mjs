#!/usr/bin/env node
// Screenshots of the front end at 1400 x 900 for the README, with the
// benchmark's synthetic cluster (cluster-data.mjs) answered by request
// interception, like the benchmark:
//
//   node bench/web/screenshots.mjs [--hosts 100] [--per-host 50] [--out docs/screenshots]
//
// Needs web/dist (scripts/build-web.sh) and /usr/bin/chromium.

import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeCluster, makeScan, topologyFromScan } from './cluster-data.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const web = join(root, 'web');
const dist = process.env.MORLA_WEB_DIST ? resolve(process.env.MORLA_WEB_DIST) : join(web, 'dist');
const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const HOSTS = Number(arg('hosts', 100));
const PER_HOST = Number(arg('per-host', 50));
const OUT = resolve(root, arg('out', 'docs/screenshots'));
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = join(dist, path);
    if (!file.startsWith(dist) || !path.startsWith('/assets/') || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const scan = makeScan(HOSTS, PER_HOST);
const cluster = makeCluster(1, scan);
const answers = {
  'GET /api/cluster': JSON.stringify({ data: topologyFromScan(scan) }),
  'POST /api/clusters/1/scan': JSON.stringify({ data: scan }),
  'GET /api/clusters/1': JSON.stringify({ data: cluster }),
  'GET /api/clusters': JSON.stringify({ data: [cluster, { ...makeCluster(2, scan.slice(0, 3)), name: 'checkout', description: 'payment path' }], page: 1, perpage: 10, total: 2 }),
};

mkdirSync(OUT, { recursive: true });
const server = await serveDist();
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.route('**/api/**', (route) => {
    const url = new URL(route.request().url());
    const body = answers[`${route.request().method()} ${url.pathname}`];
    if (body) return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body });
    return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' });
  });
  const ready = async () => {
    await page.waitForSelector('.graph-wrap[data-graph-state="ready"]', { timeout: 60_000 });
    await page.waitForSelector('[data-scan-state="done"]', { timeout: 60_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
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
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await shot('host-expanded');

  await page.goto(`${base}/clusters/1/topology?view=names`);
  await ready();
  await shot('by-name');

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
