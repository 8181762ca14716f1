// The API client against a real HTTP server on loopback that answers the way
// morla-server does (and a few ways it should not).

import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  ApiError,
  createCluster,
  deleteCluster,
  getDiagnosisDetail,
  getTopology,
  FORBIDDEN_TEXT,
  getSession,
  isAbort,
  listAgents,
  listClients,
  listClusters,
  listDiagnosis,
  login,
  logout,
  onUnauthorized,
  scanCluster,
  setApiBase,
  updateCluster,
} from './client';

interface Seen {
  method: string;
  requestedWith: string | undefined;
  url: string;
  body: string;
  contentType: string | undefined;
}

let server: Server;
let seen: Seen[] = [];
const routes = new Map<string, (req: IncomingMessage, res: ServerResponse, body: string) => void>();

const json = (res: ServerResponse, status: number, body: string): void => {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(body);
};

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', requestedWith: req.headers['x-requested-with'] as string | undefined, url: req.url ?? '', body, contentType: req.headers['content-type'] });
      const handler = routes.get(`${req.method} ${req.url}`);
      if (handler) handler(req, res, body);
      else json(res, 404, '{"error":"not found"}');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  setApiBase(`http://127.0.0.1:${(server.address() as AddressInfo).port}`);
});

afterAll(async () => {
  await new Promise((resolve) => server.close(resolve));
});

describe('API client', () => {
  it('lists a page of clusters with the paging parameters', async () => {
    routes.set('GET /api/clusters?page=2&per_page=20', (_q, res) =>
      json(res, 200, '{"data":[],"page":2,"perpage":20,"total":21}'),
    );
    expect(await listClusters(2, 20)).toEqual({ data: [], page: 2, perpage: 20, total: 21 });
  });

  it('sends JSON bodies and unwraps data and message answers', async () => {
    seen = [];
    routes.set('POST /api/clusters', (_q, res, body) => json(res, 200, `{"data":${JSON.stringify({ id: 3, ...JSON.parse(body) })}}`));
    routes.set('PUT /api/clusters/3', (_q, res) => json(res, 200, '{"message":"cluster updated"}'));
    const created = await createCluster({ name: 'web', hosts: ['10.0.0.1'], rules: {} });
    expect(created).toMatchObject({ id: 3, name: 'web', hosts: ['10.0.0.1'] });
    expect(await updateCluster(3, { description: 'x' })).toBe('cluster updated');
    expect(seen.map((s) => [s.method, s.contentType, s.body])).toEqual([
      ['POST', 'application/json', '{"name":"web","hosts":["10.0.0.1"],"rules":{}}'],
      ['PUT', 'application/json', '{"description":"x"}'],
    ]);
  });

  it('shows the server error text as it comes, with the status', async () => {
    const text = "failed to create cluster: Error 1062 (23000): Duplicate entry 'web' for key 'uni_clusters_name'";
    routes.set('POST /api/clusters', (_q, res) => json(res, 500, JSON.stringify({ error: text })));
    const err = await createCluster({ name: 'web' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 500, message: text });
  });

  it('describes answers that are not the API shape', async () => {
    routes.set('GET /api/clients', (_q, res) => {
      res.writeHead(502, { 'Content-Type': 'text/html' });
      res.end('<h1>Bad Gateway</h1>');
    });
    await expect(listClients()).rejects.toMatchObject({ status: 502, message: 'HTTP 502 Bad Gateway: Bad Gateway' });
    routes.set('GET /api/clients', (_q, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><html></html>');
    });
    await expect(listClients()).rejects.toMatchObject({ status: 200, message: 'The server sent an answer that is not JSON (HTTP 200)' });
  });

  it('takes null answers as empty lists', async () => {
    routes.set('GET /api/clients', (_q, res) => json(res, 200, '{"data":null}'));
    routes.set('GET /api/diagnosis', (_q, res) => json(res, 200, 'null'));
    routes.set('GET /api/diagnosis/r1/detail', (_q, res) => json(res, 200, 'null'));
    routes.set('POST /api/clusters/4/scan', (_q, res) => json(res, 200, '{"data":null}'));
    routes.set('GET /api/cluster?cluster_id=4', (_q, res) => json(res, 200, '{"data":{"combos":[],"edges":[],"nodes":[]}}'));
    expect(await listClients()).toEqual([]);
    expect(await listDiagnosis()).toEqual([]);
    expect(await getDiagnosisDetail('r1')).toEqual([]);
    expect(await scanCluster(4)).toEqual([]);
    const topo = await getTopology(4);
    expect(topo.value).toEqual({ combos: [], edges: [], nodes: [] });
    expect(topo.arrivedAt).toBeGreaterThan(0);
  });

  it('escapes run ids in the detail path', async () => {
    seen = [];
    await getDiagnosisDetail('a b?c#d').catch(() => undefined);
    expect(seen[0].url).toBe('/api/diagnosis/a%20b%3Fc%23d/detail');
  });

  it('reports an unreachable server and lets aborts through', async () => {
    const controller = new AbortController();
    routes.set('GET /api/diagnosis', () => {
      /* never answers */
    });
    const pending = listDiagnosis(controller.signal);
    controller.abort();
    const aborted = await pending.catch((e: unknown) => e);
    expect(isAbort(aborted)).toBe(true);

    setApiBase('http://127.0.0.1:1');
    try {
      await expect(listClients()).rejects.toMatchObject({ status: 0, message: expect.stringMatching(/^Cannot reach the server/) });
    } finally {
      setApiBase(`http://127.0.0.1:${(server.address() as AddressInfo).port}`);
    }
  });

  it('marks every call as the page’s own and reports a 401 to the page', async () => {
    seen = [];
    let told = 0;
    onUnauthorized(() => told++);
    try {
      routes.set('GET /api/clients', (_q, res) => json(res, 401, '{"error":"authentication required"}'));
      await expect(listClients()).rejects.toMatchObject({ status: 401, message: 'authentication required' });
      routes.set('DELETE /api/clusters/5', (_q, res) => json(res, 403, '{"error":"forbidden"}'));
      await expect(deleteCluster(5)).rejects.toMatchObject({ status: 403, message: FORBIDDEN_TEXT });
      routes.set('POST /api/clusters', (_q, res) => json(res, 200, '{"data":{"id":1}}'));
      await createCluster({ name: 'x' });
    } finally {
      onUnauthorized(undefined);
    }
    expect(told).toBe(1);
    const mine = seen.filter((x) => x.url !== '/api/diagnosis');
    expect(mine.map((x) => [x.method, x.requestedWith])).toEqual([
      ['GET', 'XMLHttpRequest'],
      ['DELETE', 'XMLHttpRequest'],
      ['POST', 'XMLHttpRequest'],
    ]);
  });

  it.each([
    ['logins off', 200, '{"auth":false}', { auth: false }],
    ['a server without logins', 404, '{"error":"not found"}', { auth: false }],
    ['logged in', 200, '{"auth":true,"name":"alice","role":"viewer"}', { auth: true, name: 'alice', role: 'viewer' }],
    ['not logged in', 401, '{"error":"authentication required"}', null],
  ])('reads the session: %s', async (_what, status, body, want) => {
    routes.set('GET /api/session', (_q, res) => json(res, status, body));
    expect(await getSession()).toEqual(want);
  });

  it('logs in and out, and explains a refused login', async () => {
    seen = [];
    routes.set('POST /api/login', (_q, res, body) => {
      const { name, password } = JSON.parse(body) as { name: string; password: string };
      if (name === 'alice' && password === 'right') json(res, 200, '{"name":"alice","role":"admin"}');
      else if (name === 'mallory') {
        res.writeHead(429, { 'Content-Type': 'application/json', 'Retry-After': '42' });
        res.end('{"error":"too many failed logins"}');
      } else json(res, 401, '{"error":"invalid name or password"}');
    });
    routes.set('POST /api/logout', (_q, res) => {
      res.writeHead(204);
      res.end();
    });
    expect(await login('alice', 'right')).toEqual({ auth: true, name: 'alice', role: 'admin' });
    await expect(login('alice', 'wrong')).rejects.toMatchObject({ status: 401, message: 'Wrong name or password.' });
    await expect(login('mallory', 'x')).rejects.toMatchObject({
      status: 429,
      retryAfter: 42,
      message: 'Too many failed logins. Try again in 42 s.',
    });
    await logout();
    expect(seen.map((x) => [x.method, x.url, x.contentType])).toEqual([
      ['POST', '/api/login', 'application/json'],
      ['POST', '/api/login', 'application/json'],
      ['POST', '/api/login', 'application/json'],
      ['POST', '/api/logout', undefined],
    ]);
    expect(JSON.parse(seen[0].body)).toEqual({ name: 'alice', password: 'right' });
  });

  it('lists the agents with their status', async () => {
    const agent = {
      address: '10.0.0.5:40000',
      host: '10.0.0.5',
      hostname: 'web-1',
      os: 'linux',
      arch: 'amd64',
      cpus: 4,
      connectedSince: '2026-12-18T09:00:00Z',
      lastHeartbeat: null,
      load: null,
    };
    routes.set('GET /api/agents', (_q, res) => json(res, 200, JSON.stringify({ data: [agent] })));
    expect(await listAgents()).toEqual([agent]);
    routes.set('GET /api/agents', (_q, res) => json(res, 200, '{"data":[]}'));
    expect(await listAgents()).toEqual([]);
  });
});
