#!/usr/bin/env node
// Front-end benchmark: how fast the topology page draws a large cluster in
// headless Chromium, and the size of the built bundle.
//
//   node bench/web/topology-bench.mjs [--hosts 100] [--per-host 50] [--runs 5] [--view hosts|processes|names] [--profile]
//
// --view: the view level the page opens on (default: the page's own choice,
// the host map above six hosts). On the host map, expanding one host in place
// is timed too. Pan frames: the script time of every animation frame while the
// view is dragged (requestAnimationFrame callbacks, measured in the page).
//
// Needs web/dist (scripts/build-web.sh) and /usr/bin/chromium. The built page
// is served from a local static server; the API answers are synthetic and
// handed to the page by Playwright's request interception, so the figure is
// the page's own work: from the arrival of GET /api/cluster to the graph
// drawn on screen with input handled again (two animation frames after the
// layout), then the cost of a zoom and of selecting a process.

import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { makeCluster, makeScan, topologyFromScan } from './cluster-data.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const web = join(root, 'web');
// MORLA_WEB_DIST: another build of the front end (vite build with MORLA_WEB_OUT_DIR).
const dist = process.env.MORLA_WEB_DIST ? resolve(process.env.MORLA_WEB_DIST) : join(web, 'dist');
const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const HOSTS = arg('hosts', 100);
const PER_HOST = arg('per-host', 50);
const RUNS = arg('runs', 5);
// --profile: sample the first run's main thread from page load to the graph drawn and
// print the functions with the most self time.
const PROFILE = process.argv.includes('--profile');
const VIEW = (() => {
  const i = process.argv.indexOf('--view');
  return i > 0 ? process.argv[i + 1] : '';
})();

// Installed before the page's scripts: records how long each animation frame's
// callbacks run, so pan and zoom frames can be measured from inside the page.
function recordFrames() {
  const raf = window.requestAnimationFrame.bind(window);
  const frames = [];
  let pending = [];
  let scheduled = false;
  window.__frames = frames;
  window.requestAnimationFrame = (cb) => {
    pending.push(cb);
    if (!scheduled) {
      scheduled = true;
      raf((t) => {
        scheduled = false;
        const run = pending;
        pending = [];
        const t0 = performance.now();
        for (const f of run) f(t);
        frames.push(performance.now() - t0);
      });
    }
    return pending.length;
  };
  window.cancelAnimationFrame = () => {};
}

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

function printProfile(profile) {
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`profile: ${total.toFixed(0)} ms sampled; most self time:`);
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) {
    console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
  }
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));
}

function bundleSizes() {
  const list = files(dist).map((f) => {
    const bytes = readFileSync(f);
    return { file: relative(dist, f), raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  });
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const initial = list.filter((f) => f.file === 'index.html' || html.includes(`/${f.file}`));
  const sum = (xs, k) => xs.reduce((s, x) => s + x[k], 0);
  return { list, total: { raw: sum(list, 'raw'), gzip: sum(list, 'gzip') }, initial: { raw: sum(initial, 'raw'), gzip: sum(initial, 'gzip') } };
}

function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = join(dist, path);
    if (!file.startsWith(dist) || !path.startsWith('/assets/') || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      file = join(dist, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const sizes = bundleSizes();
  const scan = makeScan(HOSTS, PER_HOST);
  const topology = topologyFromScan(scan);
  const cluster = makeCluster(1, scan);
  const topologyBody = JSON.stringify({ data: topology });
  const scanBody = JSON.stringify({ data: scan });
  const server = await serveDist();
  const base = `http://127.0.0.1:${server.address().port}`;
  const userDataDir = join(web, 'artifacts', 'bench', `profile-${process.pid}`);
  mkdirSync(userDataDir, { recursive: true });
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const results = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
      const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
      let cpuAtAnswer = 0;
      const profiling = PROFILE && run === 0;
      if (profiling) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      await page.route('**/api/**', async (route) => {
        const url = new URL(route.request().url());
        const method = route.request().method();
        const json = (body) => route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body });
        if (method === 'GET' && url.pathname === '/api/cluster') {
          cpuAtAnswer = await threadTime();
          return json(topologyBody);
        }
        if (method === 'POST' && url.pathname === '/api/clusters/1/scan') return json(scanBody);
        if (method === 'GET' && url.pathname === '/api/clusters/1') return json(JSON.stringify({ data: cluster }));
        return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' });
      });
      await page.addInitScript(recordFrames);
      await page.goto(`${base}/clusters/1/topology${VIEW ? `?view=${VIEW}` : ''}`);
      await page.waitForSelector('.graph-wrap[data-graph-state="ready"]', { timeout: 60_000 });
      const drawMs = await page.evaluate(() => performance.getEntriesByName('morla:topology-ready')[0].duration);
      const modelMs = await page.evaluate(() => performance.getEntriesByName('morla:topology-model')[0]?.duration ?? NaN);
      // Main-thread CPU time over the same stretch (plus the scan answer's handling),
      // which the other work on this shared machine does not inflate.
      const drawCpuMs = (await threadTime()) - cpuAtAnswer;
      if (profiling) printProfile((await cdp.send('Profiler.stop')).profile);

      // A zoom with the wheel over the graph, until the next frame.
      const box = await page.locator('.graph').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const z0 = await page.evaluate(() => performance.now());
      const zoomCpu0 = await threadTime();
      await page.mouse.wheel(0, -400);
      const zoomMs = (await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now())))))) - z0;
      const zoomCpuMs = (await threadTime()) - zoomCpu0;

      // Dragging the view: 40 moves; the script time of each frame drawn meanwhile.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const f0 = await page.evaluate(() => window.__frames.length);
      await page.mouse.move(box.x + 200, box.y + 200);
      await page.mouse.down();
      for (let i = 1; i <= 40; i++) await page.mouse.move(box.x + 200 + i * 8, box.y + 200 + i * 4);
      await page.mouse.up();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const panFrames = await page.evaluate((from) => window.__frames.slice(from), f0);
      const panP95 = percentile(panFrames, 95);
      const level = await page.locator('.graph-wrap').getAttribute('data-level');
      const drawnNodes = Number(await page.locator('.graph-wrap').getAttribute('data-drawn-nodes'));
      const drawnEdges = Number(await page.locator('.graph-wrap').getAttribute('data-drawn-edges'));

      // Expanding one host of the host map in place, until the frame after it is drawn.
      let expandMs = NaN;
      if (level === 'hosts') {
        await page.waitForSelector('[data-scan-state="done"]', { timeout: 60_000 });
        await page.getByText('Hosts and processes as a list').click();
        await page.locator('.list-body').getByRole('button', { name: scan[0].host, exact: true }).click();
        const button = page.getByRole('button', { name: 'Show its processes' });
        await button.waitFor();
        // The list is closed again: the expand alone is timed.
        await page.getByText('Hosts and processes as a list').click();
        expandMs = await button.evaluate(
          (b) =>
            new Promise((r) => {
              const t0 = performance.now();
              b.click();
              requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now() - t0)));
            }),
        );
      }

      // Selecting a process through the search: until its details show.
      await page.waitForSelector('[data-scan-state="done"]', { timeout: 60_000 });
      const pid = scan[HOSTS - 1].processes[PER_HOST - 1].pid;
      const s0 = await page.evaluate(() => performance.now());
      await page.fill('#process-search', String(pid));
      await page.press('#process-search', 'Enter');
      await page.waitForFunction((text) => document.querySelector('#details-title')?.parentElement?.textContent?.includes(text), `${pid}`);
      const selectMs = (await page.evaluate(() => performance.now())) - s0;
      if (run === 0) await page.screenshot({ path: join(web, 'artifacts', 'bench', `topology-${HOSTS}x${PER_HOST}.png`) });
      results.push({ drawMs, modelMs, drawCpuMs, zoomMs, zoomCpuMs, panP95, expandMs, selectMs, level, drawnNodes, drawnEdges });
      await page.close();
    }
  } finally {
    await context.close();
    server.close();
  }

  const fmt = (n) => n.toFixed(0);
  const col = (k) => results.map((r) => r[k]);
  console.log(`cluster: ${HOSTS} hosts x ${PER_HOST} processes = ${topology.nodes.length} nodes, ${topology.edges.length} edges, ${topology.combos.length} groups (+2 hosts without agent)`);
  console.log(`answers: topology ${(topologyBody.length / 1024).toFixed(0)} KiB, scan ${(scanBody.length / 1024).toFixed(0)} KiB`);
  console.log(`runs: ${RUNS} (fresh page each), viewport 1280x800, headless Chromium --disable-gpu; load average before: ${loadBefore}`);
  console.log(`view: ${results[0].level}, ${results[0].drawnNodes} nodes and ${results[0].drawnEdges} edges drawn`);
  for (const [k, name] of [
    ['drawMs', 'answer -> graph drawn and interactive'],
    ['modelMs', '  of which the page builds graph model, layout and elements'],
    ['drawCpuMs', '  main-thread CPU time in that stretch'],
    ['zoomMs', 'wheel zoom -> next frame'],
    ['zoomCpuMs', '  main-thread CPU time in that stretch'],
    ['panP95', 'drag: script time per frame, 95th percentile'],
    ['expandMs', 'expand one host in place -> drawn'],
    ['selectMs', 'search + Enter -> details shown'],
  ]) {
    if (col(k).every((v) => Number.isNaN(v))) continue;
    console.log(`${name}: median ${fmt(median(col(k)))} ms, min ${fmt(Math.min(...col(k)))} ms, max ${fmt(Math.max(...col(k)))} ms  [${col(k).map(fmt).join(', ')}]`);
  }
  console.log(`bundle: total ${(sizes.total.raw / 1024).toFixed(1)} KiB raw, ${(sizes.total.gzip / 1024).toFixed(1)} KiB gzip; first load (index.html + entry script + styles) ${(sizes.initial.gzip / 1024).toFixed(1)} KiB gzip`);
  for (const f of sizes.list) console.log(`  ${f.file}: ${(f.raw / 1024).toFixed(1)} KiB raw, ${(f.gzip / 1024).toFixed(1)} KiB gzip`);
  const worst = Math.max(...col('drawMs'));
  if (worst > 2000) {
    console.log(`FAIL: slowest draw ${fmt(worst)} ms is over the 2000 ms budget`);
    process.exitCode = 1;
  }
}

await main();
