import { describe, expect, it } from 'vitest';
import type { Topology } from '../api/types';
import { buildGraph, buildGraphInSlices, edgeEnds, fitViewport, graphSignature, graphStats, gridLayout, indexGraph, nameFromLabel, pidFromNodeId, searchProcesses, toElements } from './graph';

// Two scanned hosts A and B, a third listed host C whose scan failed.
const topology: Topology = {
  combos: [
    { id: '10.0.0.2', label: '10.0.0.2' },
    { id: '10.0.0.1', label: '10.0.0.1' },
  ],
  nodes: [
    { comboId: '10.0.0.1', id: '10.0.0.1_100', label: 'nginx (100)' },
    { comboId: '10.0.0.1', id: '10.0.0.1_101', label: 'abcdefghijklmnopqrst... (101)' },
    { comboId: '10.0.0.2', id: '10.0.0.2_200', label: 'postgres (200)' },
  ],
  edges: [
    { source: '10.0.0.1_100', target: '10.0.0.2_200' },
    { source: '10.0.0.2_200', target: '10.0.0.1_100' },
    // Two sockets between the same processes: one arrow, count 2.
    { source: '10.0.0.1_100', target: '10.0.0.2_200' },
    // Far process unknown, host scanned: points at the host group.
    { source: '10.0.0.1_101', target: '10.0.0.2' },
    // Far host not scanned: a bare address node.
    { source: '10.0.0.1_101', target: '10.0.0.3' },
    { source: '10.0.0.2_200', target: '10.0.0.3' },
  ],
};

describe('buildGraph', () => {
  const g = buildGraph(topology);

  it('makes one group per host and one node per process inside it', () => {
    expect(g.hosts.map((h) => h.id)).toEqual(['h:10.0.0.1', 'h:10.0.0.2']);
    expect(g.hosts.map((h) => h.processes)).toEqual([2, 1]);
    const nginx = g.byApiId.get('10.0.0.1_100');
    expect(nginx).toMatchObject({ id: 'p:10.0.0.1_100', parent: 'h:10.0.0.1', pid: 100, name: 'nginx', host: '10.0.0.1', label: 'nginx (100)' });
    expect(g.byApiId.get('10.0.0.1_101')?.name).toBe('abcdefghijklmnopqrst...');
  });

  it('resolves edge targets to processes, host groups or bare addresses', () => {
    const byKey = new Map(g.edges.map((e) => [`${e.source} ${e.target}`, e]));
    // Both ends of the connection reported it: one line, counted each way.
    expect(byKey.get('p:10.0.0.1_100 p:10.0.0.2_200')).toMatchObject({ kind: 'process', count: 2, reverseCount: 1, id: 'e:p:10.0.0.1_100<>p:10.0.0.2_200' });
    expect(byKey.has('p:10.0.0.2_200 p:10.0.0.1_100')).toBe(false);
    expect(byKey.get('p:10.0.0.1_101 h:10.0.0.2')).toMatchObject({ kind: 'host', count: 1 });
    expect(byKey.get('p:10.0.0.1_101 x:10.0.0.3')).toMatchObject({ kind: 'bare' });
    expect(g.bare).toEqual([{ id: 'x:10.0.0.3', kind: 'bare', label: '10.0.0.3', host: '10.0.0.3' }]);
    expect(byKey.get('p:10.0.0.2_200 x:10.0.0.3')).toMatchObject({ kind: 'bare', count: 1, reverseCount: 0 });
    expect(graphStats(g)).toEqual({ hosts: 2, processes: 3, edges: 4, sockets: 6, bareHosts: 1 });
  });

  it('keeps hosts listed twice once and drops edges from unknown sources', () => {
    const twice = buildGraph({
      combos: [
        { id: 'a', label: 'a' },
        { id: 'a', label: 'a' },
      ],
      nodes: [
        { comboId: 'a', id: 'a_1', label: 'x (1)' },
        { comboId: 'a', id: 'a_1', label: 'x (1)' },
      ],
      edges: [
        { source: 'a_1', target: 'a_1' },
        { source: 'a_1', target: 'a_1' },
        { source: 'b_9', target: 'a_1' },
      ],
    });
    expect(twice.hosts).toHaveLength(1);
    expect(twice.processes).toHaveLength(1);
    expect(twice.edges).toEqual([{ id: 'e:p:a_1>p:a_1', source: 'p:a_1', target: 'p:a_1', kind: 'process', count: 2, reverseCount: 0 }]);
    expect(twice.droppedEdges).toBe(1);
    // Element ids are unique, so the graph library accepts them.
    const ids = toElements(twice).map((e) => (e.data as { id: string }).id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('merges the edges of a process with many peers as those of one with few', () => {
    // A proxy talking to 40 backends (each socket twice, each seen from both
    // ends) and to 30 addresses: merged alike, whatever the number of peers.
    const nodes = [{ comboId: 'p', id: 'p_1', label: 'proxy (1)' }];
    const edges: Array<{ source: string; target: string }> = [];
    for (let i = 0; i < 40; i++) {
      nodes.push({ comboId: 'b', id: `b_${i + 10}`, label: `app (${i + 10})` });
      edges.push({ source: 'p_1', target: `b_${i + 10}` }, { source: `b_${i + 10}`, target: 'p_1' }, { source: 'p_1', target: `b_${i + 10}` });
    }
    for (let i = 0; i < 30; i++) edges.push({ source: 'p_1', target: `10.8.0.${i}` }, { source: 'p_1', target: `10.8.0.${i}` });
    const g = buildGraph({ combos: [{ id: 'p', label: 'p' }, { id: 'b', label: 'b' }], nodes, edges });
    expect(g.edges).toHaveLength(70);
    const toApps = g.edges.filter((e) => e.kind === 'process');
    // "p:b_…" sorts before "p:p_1": the backend's edge carries both counts.
    expect(toApps.map((e) => [e.id, e.count, e.reverseCount])).toContainEqual(['e:p:b_10<>p:p_1', 1, 2]);
    expect(toApps.every((e) => e.count + e.reverseCount === 3)).toBe(true);
    expect(g.edges.filter((e) => e.kind === 'bare').every((e) => e.count === 2 && e.reverseCount === 0)).toBe(true);
    expect(graphStats(g).sockets).toBe(40 * 3 + 30 * 2);
  });

  it('accepts null lists (empty answers) and hosts whose text contains underscores', () => {
    expect(buildGraph({ combos: null, nodes: null, edges: null })).toMatchObject({ hosts: [], processes: [], edges: [], bare: [] });
    const g2 = buildGraph({ combos: [{ id: 'db_1', label: 'db_1' }], nodes: [{ comboId: 'db_1', id: 'db_1_42', label: 'mysqld (42)' }], edges: [] });
    expect(g2.processes[0]).toMatchObject({ pid: 42, name: 'mysqld', parent: 'h:db_1' });
  });

  it('creates a group for a node whose host has no combo', () => {
    const g2 = buildGraph({ combos: [], nodes: [{ comboId: 'h1', id: 'h1_5', label: 'a (5)' }], edges: [] });
    expect(g2.hosts.map((h) => h.id)).toEqual(['h:h1']);
  });
});

describe('labels and ids', () => {
  it.each([
    ['10.0.0.5', '10.0.0.5_1234', 1234],
    ['10.0.0.5', '10.0.0.5_-3', -3],
    ['fe80::1', 'fe80::1_7', 7],
    ['10.0.0.5', '10.0.0.6_1', undefined],
    ['10.0.0.5', '10.0.0.5_x', undefined],
  ])('pid of %s in %s', (host, id, pid) => {
    expect(pidFromNodeId(host, id)).toBe(pid);
  });

  it('takes the name from a label', () => {
    expect(nameFromLabel('nginx (1234)')).toBe('nginx');
    expect(nameFromLabel('my proc (x) (7)')).toBe('my proc (x)');
    expect(nameFromLabel('odd')).toBe('odd');
  });
});

describe('toElements', () => {
  it('puts groups before their children and marks address edges', () => {
    const els = toElements(buildGraph(topology));
    const firstProcess = els.findIndex((e) => e.classes === 'process');
    const lastHost = els.map((e) => e.classes).lastIndexOf('host');
    expect(lastHost).toBeLessThan(firstProcess);
    const edges = els.filter((e) => e.group === 'edges');
    expect(edges.map((e) => [e.classes, e.data.label])).toEqual([
      ['link both multi', '2 ⇄ 1'],
      ['link to-address to-host', undefined],
      ['link to-address to-bare', undefined],
      ['link to-address to-bare', undefined],
    ]);
  });
});

describe('graphSignature', () => {
  it('ignores the order of the answer and sees any change', () => {
    const reordered: Topology = {
      combos: [...(topology.combos ?? [])].reverse(),
      nodes: [...(topology.nodes ?? [])].reverse(),
      edges: topology.edges,
    };
    expect(graphSignature(buildGraph(reordered))).toBe(graphSignature(buildGraph(topology)));
    const fewer = { ...topology, edges: (topology.edges ?? []).slice(1) };
    expect(graphSignature(buildGraph(fewer))).not.toBe(graphSignature(buildGraph(topology)));
  });
});

describe('gridLayout', () => {
  it('keeps each host in its own box, without overlaps', () => {
    const nodes = [];
    const combos = [];
    for (let h = 0; h < 12; h++) {
      combos.push({ id: `10.0.${h}.1`, label: `10.0.${h}.1` });
      for (let p = 0; p < 1 + ((h * 7) % 30); p++) nodes.push({ comboId: `10.0.${h}.1`, id: `10.0.${h}.1_${p}`, label: `proc${p} (${p})` });
    }
    combos.push({ id: 'empty', label: 'empty' });
    const g = buildGraph({ combos, nodes, edges: [{ source: '10.0.0.1_0', target: '192.168.9.9' }] });
    const { positions, boxes } = gridLayout(g);
    expect(boxes.size).toBe(13);
    // A host without processes gets a position of its own.
    expect(positions.size).toBe(g.processes.length + g.bare.length + 1);
    const edges = (b: { x: number; y: number; width: number; height: number }) => ({
      x0: b.x - b.width / 2,
      x1: b.x + b.width / 2,
      y0: b.y - b.height / 2,
      y1: b.y + b.height / 2,
    });
    const list = g.hosts.map((host) => ({ host, box: edges(boxes.get(host.id)!) }));
    for (const { host, box } of list) {
      // Every process lies inside its host's box.
      for (const p of g.processes.filter((x) => x.parent === host.id)) {
        const at = positions.get(p.id)!;
        expect(at.x > box.x0 && at.x < box.x1 && at.y > box.y0 && at.y < box.y1, p.id).toBe(true);
      }
    }
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i].box;
        const b = list[j].box;
        const apart = a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0;
        expect(apart, `${list[i].host.host} and ${list[j].host.host}`).toBe(true);
      }
    }
    const keys = new Set([...positions.values()].map((p) => `${p.x},${p.y}`));
    expect(keys.size).toBe(positions.size);
    // The bare address sits below every host.
    const bareY = positions.get('x:192.168.9.9')!.y;
    expect(Math.max(...list.map((b) => b.box.y1))).toBeLessThan(bareY);
    // The extent covers every box and every position.
    const { extent } = gridLayout(g);
    for (const { box } of list) {
      expect(box.x0 >= extent.x1 && box.x1 <= extent.x2 && box.y0 >= extent.y1 && box.y1 <= extent.y2).toBe(true);
    }
    for (const at of positions.values()) {
      expect(at.x >= extent.x1 && at.x <= extent.x2 && at.y >= extent.y1 && at.y <= extent.y2).toBe(true);
    }
  });

  it('is the same for the same graph whatever the answer order', () => {
    const g1 = buildGraph(topology);
    const g2 = buildGraph({ ...topology, nodes: [...(topology.nodes ?? [])].reverse(), combos: [...(topology.combos ?? [])].reverse() });
    expect([...gridLayout(g1).positions.entries()].sort()).toEqual([...gridLayout(g2).positions.entries()].sort());
  });
});

describe('fitViewport', () => {
  // Model point -> rendered point: p * zoom + pan.
  const rendered = (v: { zoom: number; pan: { x: number; y: number } }, x: number, y: number) => ({ x: x * v.zoom + v.pan.x, y: y * v.zoom + v.pan.y });

  it.each([
    { name: 'wide extent', extent: { x1: 0, y1: 0, x2: 4000, y2: 1000 }, zoom: (1280 - 60) / 4000 },
    { name: 'tall extent', extent: { x1: -100, y1: -50, x2: 900, y2: 3950 }, zoom: (800 - 60) / 4000 },
  ])('centres the $name inside the margin', ({ extent, zoom }) => {
    const v = fitViewport(extent, 1280, 800, 30, 0.02, 4);
    expect(v.zoom).toBeCloseTo(zoom, 10);
    const a = rendered(v, extent.x1, extent.y1);
    const b = rendered(v, extent.x2, extent.y2);
    expect(a.x + b.x).toBeCloseTo(1280, 6);
    expect(a.y + b.y).toBeCloseTo(800, 6);
    expect(Math.min(a.x, a.y)).toBeGreaterThanOrEqual(30 - 1e-9);
    expect(b.x).toBeLessThanOrEqual(1250 + 1e-9);
    expect(b.y).toBeLessThanOrEqual(770 + 1e-9);
  });

  it('keeps the zoom within its limits, also for an empty extent or view', () => {
    expect(fitViewport({ x1: 0, y1: 0, x2: 0, y2: 0 }, 1280, 800, 30, 0.02, 4).zoom).toBe(4);
    expect(fitViewport({ x1: 0, y1: 0, x2: 1e7, y2: 1e7 }, 1280, 800, 30, 0.02, 4).zoom).toBe(0.02);
    const v = fitViewport({ x1: 0, y1: 0, x2: 100, y2: 100 }, 0, 0, 30, 0.02, 4);
    expect(Number.isFinite(v.zoom) && Number.isFinite(v.pan.x) && Number.isFinite(v.pan.y)).toBe(true);
  });
});

describe('searchProcesses', () => {
  const g = buildGraph(topology);

  it('finds by name, pid and (when known) full name or command line', () => {
    expect(searchProcesses(g, 'NGI').matches.map((m) => m.apiId)).toEqual(['10.0.0.1_100']);
    expect(searchProcesses(g, '200').matches.map((m) => m.apiId)).toEqual(['10.0.0.2_200']);
    expect(searchProcesses(g, '  ').total).toBe(0);
    const details = (n: { apiId?: string }) =>
      n.apiId === '10.0.0.1_101' ? { name: 'abcdefghijklmnopqrstuvwxyz', cmdline: '/usr/bin/abc --config /etc/abc.conf' } : undefined;
    expect(searchProcesses(g, 'uvwxyz', details).total).toBe(1);
    expect(searchProcesses(g, 'abc.conf', details).total).toBe(1);
  });

  it('limits the list but counts every match', () => {
    const r = searchProcesses(g, '0', undefined, 1);
    expect(r.total).toBe(3);
    expect(r.matches).toHaveLength(1);
  });
});

describe('edgeEnds', () => {
  const circle = (x: number, y: number) => ({ kind: 'circle' as const, x, y, rx: 9, ry: 9 });

  it('runs from outline to outline and leaves room for the heads', () => {
    const e = edgeEnds(circle(0, 0), circle(100, 0), 8, 8)!;
    expect([e.x1, e.x2, e.y1, e.y2]).toEqual([9, 91, 0, 0]);
    expect([e.lx1, e.lx2]).toEqual([17, 83]);
    expect([e.ux, e.uy]).toEqual([1, 0]);
  });

  it('stops at the side of a box and at the corner of a diamond', () => {
    const box = { kind: 'box' as const, x: 200, y: 0, rx: 50, ry: 20 };
    expect(edgeEnds(circle(0, 0), box, 8)!.x2).toBeCloseTo(150);
    const fromBelow = edgeEnds(circle(200, 100), box, 8)!;
    expect([fromBelow.x2, fromBelow.y2]).toEqual([200, 20]);
    const diamond = { kind: 'diamond' as const, x: 0, y: 100, rx: 13, ry: 13 };
    const d = edgeEnds(circle(0, 0), diamond, 8)!;
    expect(d.y2).toBeCloseTo(87);
    // Halfway between the corners the outline is nearer to the centre.
    const slanted = edgeEnds(circle(-100, 0), { ...diamond, y: 0 }, 8)!;
    expect(slanted.x2).toBeCloseTo(-13);
    const diagonal = edgeEnds(circle(-100, -100), { ...diamond, x: 0, y: 0 }, 8)!;
    expect(Math.hypot(diagonal.x2, diagonal.y2)).toBeCloseTo(13 / Math.SQRT2);
  });

  it('shrinks the heads of arrows too short for them and gives none for touching nodes', () => {
    const e = edgeEnds(circle(0, 0), circle(26, 0), 8, 8)!;
    expect(e.lx1).toBeCloseTo(13);
    expect(e.lx2).toBeCloseTo(13);
    expect(edgeEnds(circle(0, 0), circle(10, 0), 8)).toBeUndefined();
    expect(edgeEnds(circle(5, 5), circle(5, 5), 8)).toBeUndefined();
  });
});

describe('indexGraph', () => {
  it('finds every element and the edges at each node in model order', () => {
    const g = buildGraph(topology);
    const index = indexGraph(g);
    for (const n of [...g.hosts, ...g.processes, ...g.bare]) expect(index.nodes.get(n.id)).toBe(n);
    for (const e of g.edges) {
      expect(index.edges.get(e.id)).toBe(e);
      expect(index.incident.get(e.source)).toContain(e);
      expect(index.incident.get(e.target)).toContain(e);
    }
    for (const [id, list] of index.incident) {
      expect(list).toEqual(g.edges.filter((e) => e.source === id || e.target === id));
    }
  });
});

describe('buildGraphInSlices', () => {
  it('builds the same graph as in one go, pausing between slices, and stops when asked', async () => {
    const nodes = [];
    const edges = [];
    for (let i = 0; i < 6000; i++) {
      nodes.push({ comboId: `h${i % 7}`, id: `h${i % 7}_${i}`, label: `p (${i})` });
      if (i > 0) edges.push({ source: `h${i % 7}_${i}`, target: `h${(i - 1) % 7}_${i - 1}` }, { source: `h${(i - 1) % 7}_${i - 1}`, target: `h${i % 7}_${i}` });
    }
    const big: Topology = { combos: [], nodes, edges };
    expect(await buildGraphInSlices(big, 0)).toEqual(buildGraph(big));
    const stop = new AbortController();
    stop.abort();
    await expect(buildGraphInSlices(big, 0, stop.signal)).rejects.toThrow('stopped');
  });
});
