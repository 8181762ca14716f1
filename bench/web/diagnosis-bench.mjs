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

import { fulfillJson, launchBrowser, loadAverage, numberArg, percentile, recordFrames, serveDist, summary, twoFrames } from './chromium.mjs';

const RECORDS = numberArg('records', 20000);
const RUNS = numberArg('runs', 5);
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

const body = JSON.stringify(records());
const server = await serveDist();
const base = server.base;
const browser = await launchBrowser();
const loadBefore = loadAverage();
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(recordFrames);
    await page.route('**/api/**', (route) =>
      new URL(route.request().url()).pathname === '/api/diagnosis/bench-run/detail' ? fulfillJson(route, body) : fulfillJson(route, '{"error":"not found"}', 404),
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
    await twoFrames(page);
    const frames = await page.evaluate((from) => window.__frames.slice(from), f0);
    const last = await page.locator('ol.timeline > li .tl-index').last().textContent();
    results.push({ firstMs, scrollP95: percentile(frames, 95), scrollMax: Math.max(...frames), frames: frames.length, inPage, last });
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
const col = (k) => results.map((r) => r[k]);
console.log(`run: ${RECORDS} records, answer ${(body.length / 1024).toFixed(0)} KiB; ${RUNS} runs (fresh page each), viewport 1280x800, headless Chromium --disable-gpu; load average before: ${loadBefore}, after: ${loadAverage()}`);
console.log(`rows in the page: ${results[0].inPage}; last row after scrolling to the end: ${results[0].last}`);
for (const [k, name] of [
  ['firstMs', 'answer -> first screen painted'],
  ['scrollP95', 'scrolling: script time per frame, 95th percentile'],
  ['scrollMax', 'scrolling: script time per frame, worst'],
]) {
  console.log(`${name}: ${summary(col(k), 1)}`);
}
