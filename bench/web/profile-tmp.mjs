import { createRequire } from 'node:module';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { makeCluster, makeScan, topologyFromScan } from './cluster-data.mjs';
const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web'); const dist = join(web, 'dist');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');
const scan = makeScan(100, 50); const topo = JSON.stringify({ data: topologyFromScan(scan) }); const sb = JSON.stringify({ data: scan });
const server = createServer((req, res) => { const p = new URL(req.url, 'http://x').pathname; let f = join(dist, p); if (!p.startsWith('/assets/') || !statSync(f, { throwIfNoEntry: false })?.isFile()) f = join(dist, 'index.html'); res.writeHead(200, { 'Content-Type': f.endsWith('.js') ? 'text/javascript' : f.endsWith('.css') ? 'text/css' : 'text/html' }); res.end(readFileSync(f)); });
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.route('**/api/**', (route) => { const u = new URL(route.request().url()); if (u.pathname === '/api/cluster') return route.fulfill({ status: 200, contentType: 'application/json', body: topo }); if (u.pathname.endsWith('/scan')) return route.fulfill({ status: 200, contentType: 'application/json', body: sb }); return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: makeCluster(1, scan) }) }); });
page.on('console', (m) => console.log(m.text()));
const cdp = await page.context().newCDPSession(page);
await cdp.send('Profiler.enable'); await cdp.send('Profiler.setSamplingInterval', { interval: 200 }); await cdp.send('Profiler.start');
await page.goto(`http://127.0.0.1:${server.address().port}/clusters/1/topology`);
await page.waitForSelector('.graph-wrap[data-graph-state="ready"]', { timeout: 60000 });
const { profile } = await cdp.send('Profiler.stop');
const self = new Map(); const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const dt = profile.timeDeltas; const counts = new Map();
profile.samples.forEach((id, i) => counts.set(id, (counts.get(id) ?? 0) + (dt[i] ?? 0)));
for (const [id, t] of counts) { const n = byId.get(id); const k = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`; self.set(k, (self.get(k) ?? 0) + t); }
const parentOf = new Map(); for (const n of profile.nodes) for (const c of n.children ?? []) parentOf.set(c, n.id);
const chains = new Map();
for (const [id, t] of counts) { const n = byId.get(id); if (!['Collection','drawCachedElementPortion'].some(x=>n.callFrame.functionName.includes(x))) continue; let cur = id; const names=[]; for (let i=0;i<7;i++){ cur = parentOf.get(cur); if(!cur) break; const m=byId.get(cur); names.push(`${m.callFrame.functionName}:${m.callFrame.lineNumber}`);} const k=n.callFrame.functionName+' <- '+names.join(' <- '); chains.set(k,(chains.get(k)??0)+t); }
console.log([...chains.entries()].sort((a,b)=>b[1]-a[1]).slice(0,8).map(([k,t])=>`${(t/1000).toFixed(0)}ms ${k}`).join('\n'));
// inclusive times
const incl = new Map(); const total = new Map();
for (const [id, t] of counts) { let cur = id; const seen = new Set(); while (cur) { const n = byId.get(cur); const k = n.callFrame.functionName + ':' + n.callFrame.lineNumber; if (!seen.has(k)) { seen.add(k); incl.set(k, (incl.get(k) ?? 0) + t); } cur = parentOf.get(cur); } }
console.log('INCLUSIVE'); console.log([...incl.entries()].sort((a,b)=>b[1]-a[1]).slice(0,45).map(([k,t])=>`${(t/1000).toFixed(0)}ms ${k}`).join('\n'));
console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 30).map(([k, t]) => `${(t / 1000).toFixed(0)}ms ${k}`).join('\n'));
await browser.close(); server.close();
