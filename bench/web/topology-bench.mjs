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

import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';
import {
  dist,
  fulfillJson,
  hasFlag,
  launchContext,
  loadAverage,
  numberArg,
  percentile,
  printProfile,
  recordFrames,
  serveDist,
  summary,
  textArg,
  twoFrames,
  web,
} from './chromium.mjs';
import { makeCluster, makeScan, topologyFromScan } from './cluster-data.mjs';

const HOSTS = numberArg('hosts', 100);
const PER_HOST = numberArg('per-host', 50);
const RUNS = numberArg('runs', 5);
// --profile: sample the first run's main thread from the topology answer to the
// graph drawn and print the functions with the most self time.
const PROFILE = hasFlag('profile');
const VIEW = textArg('view', '');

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

async function main() {
  const loadBefore = loadAverage();
  const sizes = bundleSizes();
  const scan = makeScan(HOSTS, PER_HOST);
  const topology = topologyFromScan(scan);
  const cluster = makeCluster(1, scan);
  const topologyBody = JSON.stringify({ data: topology });
  const scanBody = JSON.stringify({ data: scan });
  const clusterBody = JSON.stringify({ data: cluster });
  const server = await serveDist();
  const base = server.base;
  mkdirSync(join(web, 'artifacts', 'bench'), { recursive: true });
  const context = await launchContext({ width: 1280, height: 800 });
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
      }
      await page.route('**/api/**', async (route) => {
        const url = new URL(route.request().url());
        const method = route.request().method();
        if (method === 'GET' && url.pathname === '/api/cluster') {
          if (profiling) await cdp.send('Profiler.start');
          cpuAtAnswer = await threadTime();
          return fulfillJson(route, topologyBody);
        }
        if (method === 'POST' && url.pathname === '/api/clusters/1/scan') return fulfillJson(route, scanBody);
        if (method === 'GET' && url.pathname === '/api/clusters/1') return fulfillJson(route, clusterBody);
        return fulfillJson(route, '{"error":"not found"}', 404);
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
      await twoFrames(page);
      const f0 = await page.evaluate(() => window.__frames.length);
      await page.mouse.move(box.x + 200, box.y + 200);
      await page.mouse.down();
      for (let i = 1; i <= 40; i++) await page.mouse.move(box.x + 200 + i * 8, box.y + 200 + i * 4);
      await page.mouse.up();
      await twoFrames(page);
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

  const col = (k) => results.map((r) => r[k]);
  console.log(`cluster: ${HOSTS} hosts x ${PER_HOST} processes = ${topology.nodes.length} nodes, ${topology.edges.length} edges, ${topology.combos.length} groups (+2 hosts without agent)`);
  console.log(`answers: topology ${(topologyBody.length / 1024).toFixed(0)} KiB, scan ${(scanBody.length / 1024).toFixed(0)} KiB`);
  console.log(`runs: ${RUNS} (fresh page each), viewport 1280x800, headless Chromium --disable-gpu; load average before: ${loadBefore}, after: ${loadAverage()}`);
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
    console.log(`${name}: ${summary(col(k))}`);
  }
  console.log(`bundle: total ${(sizes.total.raw / 1024).toFixed(1)} KiB raw, ${(sizes.total.gzip / 1024).toFixed(1)} KiB gzip; first load (index.html + entry script + styles) ${(sizes.initial.gzip / 1024).toFixed(1)} KiB gzip`);
  for (const f of sizes.list) console.log(`  ${f.file}: ${(f.raw / 1024).toFixed(1)} KiB raw, ${(f.gzip / 1024).toFixed(1)} KiB gzip`);
  const worst = Math.max(...col('drawMs'));
  if (worst > 2000) {
    console.log(`FAIL: slowest draw ${worst.toFixed(0)} ms is over the 2000 ms budget`);
    process.exitCode = 1;
  }
}

await main();
