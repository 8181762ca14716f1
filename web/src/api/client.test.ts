// The API client against a real HTTP server on loopback that answers the way
// morla-server does (and a few ways it should not).

import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  ApiError,
  createCluster,
  getDiagnosisDetail,
  getTopology,
  isAbort,
  listClients,
  listClusters,
  listDiagnosis,
  scanCluster,
  setApiBase,
  updateCluster,
} from './client';

interface Seen {
  method: string;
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
      seen.push({ method: req.method ?? '', url: req.url ?? '', body, contentType: req.headers['content-type'] });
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
});
