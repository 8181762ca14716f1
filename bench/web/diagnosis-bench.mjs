#!/usr/bin/env node
// Front-end benchmark of a long workflow run in headless Chromium: from the
// arrival of the run's records to the first screen painted, and the script
// time of each animation frame while the run is scrolled.
//
//   node bench/web/diagnosis-bench.mjs [--records 20000] [--runs 5]
//
// Needs web/dist (scripts/build-web.sh; MORLA_WEB_DIST for another build) and
// /usr/bin/chromium. The answer is synthetic and handed to the page by request
// interception, so the figures are the page's own work.

import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const dist = process.env.MORLA_WEB_DIST ? resolve(process.env.MORLA_WEB_DIST) : join(web, 'dist');
const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const RECORDS = arg('records', 20000);
const RUNS = arg('runs', 5);
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const LEVELS = ['info', 'debug', 'warning', 'info', 'error'];

function records() {
  const out = [{ runtime: '2025-03-14T09:00:00Z', additional_info: { user_query: 'A long run', workflow_id: 'bench-run' } }];
  for (let i = 1; i < RECORDS; i++) {
    out.push({
      timestamp: new Date(Date.UTC(2025, 2, 14, 9) + i * 100).toISOString(),
      level: i % 997 === 0 ? 'error' : LEVELS[i % 4],
      event: i % 7 === 0 ? 'tool_call' : 'step',
      tool: i % 7 === 0 ? 'metrics' : undefined,
      message: `step ${i}: ${'checking the pool of checkout '.repeat(1 + (i % 3))}`,
      data: { attempt: i % 5, latency_ms: (i * 37) % 900 },
    });
  }
  return out;
}

// Records how long each animation frame's callbacks run (installed before the page's scripts).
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

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const body = JSON.stringify(records());
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  let file = join(dist, path);
  if (!path.startsWith('/assets/') || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(dist, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'],
});
const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(recordFrames);
    await page.route('**/api/**', (route) =>
      new URL(route.request().url()).pathname === '/api/diagnosis/bench-run/detail'
        ? route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body })
        : route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' }),
    );
    await page.goto(`${base}/diagnosis/bench-run`);
    await page.waitForSelector('ol.timeline[data-ready="true"]', { timeout: 60_000 });
    const firstMs = await page.evaluate(() => performance.getEntriesByName('morla:run-ready')[0].duration);
    const inPage = await page.locator('ol.timeline > li').count();
    // Scrolling: 60 wheel notches down, then a jump to the end.
    await page.mouse.move(640, 500);
    const f0 = await page.evaluate(() => window.__frames.length);
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, 400);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const frames = await page.evaluate((from) => window.__frames.slice(from), f0);
    const last = await page.locator('ol.timeline > li .tl-index').last().textContent();
    results.push({ firstMs, scrollP95: percentile(frames, 95), scrollMax: Math.max(...frames), frames: frames.length, inPage, last });
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
const fmt = (n) => n.toFixed(1);
const col = (k) => results.map((r) => r[k]);
console.log(`run: ${RECORDS} records, answer ${(body.length / 1024).toFixed(0)} KiB; ${RUNS} runs (fresh page each), viewport 1280x800, headless Chromium --disable-gpu; load average before: ${loadBefore}`);
console.log(`rows in the page: ${results[0].inPage}; last row after scrolling to the end: ${results[0].last}`);
for (const [k, name] of [
  ['firstMs', 'answer -> first screen painted'],
  ['scrollP95', 'scrolling: script time per frame, 95th percentile'],
  ['scrollMax', 'scrolling: script time per frame, worst'],
]) {
  console.log(`${name}: median ${fmt(median(col(k)))} ms, min ${fmt(Math.min(...col(k)))} ms, max ${fmt(Math.max(...col(k)))} ms  [${col(k).map(fmt).join(', ')}]`);
}
