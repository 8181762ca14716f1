// What the front-end benchmarks and the screenshot script share: the built
// front end served from a local static server, Debian's headless Chromium
// driven by playwright-core (never a downloaded browser), the frame recorder
// installed in the page, command-line options and the figures' statistics.

import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const web = join(root, 'web');
/** The built front end; MORLA_WEB_DIST: another build (vite build with MORLA_WEB_OUT_DIR). */
export const dist = process.env.MORLA_WEB_DIST ? resolve(process.env.MORLA_WEB_DIST) : join(web, 'dist');
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');

/** The text after `--name` on the command line, or the fallback. */
export function textArg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

/** The number after `--name` on the command line, or the fallback. */
export function numberArg(name, fallback) {
  const text = textArg(name, undefined);
  if (text === undefined) return fallback;
  const n = Number(text);
  if (!Number.isFinite(n)) throw new Error(`--${name} wants a number, not "${text}"`);
  return n;
}

export const hasFlag = (name) => process.argv.includes(`--${name}`);

/** The load average (1, 5, 15 minutes) as /proc/loadavg has it. */
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/**
 * Serves the built front end as morla-server does: files under /assets/,
 * index.html for every other path. Resolves to the base URL and a close function.
 */
export async function serveDist(dir = dist) {
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`${dir}/index.html not found: build the front end first (cd web && npm run build)`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = join(dir, path);
    if (!file.startsWith(dir) || !path.startsWith('/assets/') || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(dir, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

function checkChromium() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} not found: install Debian's chromium package (apt-get install chromium)`);
}

/** Headless Chromium; each page gets a fresh context. */
export async function launchBrowser() {
  checkChromium();
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

/**
 * One browser context over a profile directory of its own (a fresh one under
 * the system's temporary directory unless given), so that the pages of one
 * benchmark share the compiled-code cache as a returning user's tab would.
 */
export async function launchContext(viewport = { width: 1280, height: 800 }, profileDir = undefined) {
  checkChromium();
  const dir = profileDir ?? mkdtempSync(join(tmpdir(), 'morla-bench-chromium-'));
  const context = await chromium.launchPersistentContext(dir, { executablePath: CHROMIUM, headless: true, viewport, args: CHROMIUM_FLAGS });
  // A profile made here goes when the script ends (the browser may still be writing to it when the context closes).
  if (!profileDir) madeProfiles.push(dir);
  return context;
}

const madeProfiles = [];
process.on('exit', () => {
  for (const dir of madeProfiles) rmSync(dir, { recursive: true, force: true });
});

/** A JSON answer for a route of Playwright's request interception. */
export const fulfillJson = (route, body, status = 200) => route.fulfill({ status, contentType: 'application/json; charset=utf-8', body });

/**
 * Installed before the page's scripts (page.addInitScript): records how long
 * the callbacks of each animation frame run, in window.__frames, so pan, zoom
 * and scroll frames can be measured from inside the page.
 */
export function recordFrames() {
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

/** Resolves in the page after two animation frames: what was drawn is painted. */
export const twoFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

export function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.max(Math.ceil((p / 100) * s.length) - 1, 0))];
}

/** "median M ms, min A ms, max B ms  [each run]" for one measure over the runs. */
export function summary(xs, digits = 0) {
  const fmt = (n) => n.toFixed(digits);
  const real = xs.filter((x) => !Number.isNaN(x));
  return `median ${fmt(median(real))} ms, min ${fmt(Math.min(...real))} ms, max ${fmt(Math.max(...real))} ms  [${xs.map(fmt).join(', ')}]`;
}

/** The functions with the most self time in a CPU profile of the DevTools protocol. */
export function printProfile(profile, top = 30) {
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
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, top)) console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
}
