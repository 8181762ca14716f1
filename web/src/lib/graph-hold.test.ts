import { describe, expect, it } from 'vitest';
import type { Topology } from '../api/types';
import { buildGraph, gridLayout, type Box, type GraphModel, type GridLayout, type Point } from './graph';
import { holdGridLayout, placeNearPeers, vanished } from './graph-hold';

/** Hosts h0..h(n-1) with the given processes each ("name:pid"), and edges between API ids. */
function cluster(hosts: Record<string, string[]>, edges: Array<[string, string]> = []): GraphModel {
  const topology: Topology = {
    combos: Object.keys(hosts).map((id) => ({ id, label: id })),
    nodes: Object.entries(hosts).flatMap(([host, procs]) =>
      procs.map((p) => {
        const [name, pid] = p.split(':');
        return { comboId: host, id: `${host}_${pid}`, label: `${name} (${pid})` };
      }),
    ),
    edges: edges.map(([source, target]) => ({ source, target })),
  };
  return buildGraph(topology);
}

const corners = (b: Box) => ({ x0: b.x - b.width / 2, x1: b.x + b.width / 2, y0: b.y - b.height / 2, y1: b.y + b.height / 2 });

/** No two host boxes overlap, every process is inside its host's box, no two nodes share a place. */
function expectSound(model: GraphModel, layout: GridLayout): void {
  const boxes = model.hosts.map((h) => ({ id: h.id, c: corners(layout.boxes.get(h.id)!) }));
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i]!.c;
      const b = boxes[j]!.c;
      expect(a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0, `${boxes[i]!.id} and ${boxes[j]!.id}`).toBe(true);
    }
  }
  for (const p of model.processes) {
    const at = layout.positions.get(p.id)!;
    const c = corners(layout.boxes.get(p.parent!)!);
    expect(at.x > c.x0 && at.x < c.x1 && at.y > c.y0 && at.y < c.y1, p.id).toBe(true);
  }
  const places = [...model.processes, ...model.bare].map((n) => layout.positions.get(n.id)!);
  expect(new Set(places.map((p) => `${p.x},${p.y}`)).size).toBe(places.length);
  for (const b of model.bare) {
    const at = layout.positions.get(b.id)!;
    expect(at.x >= layout.extent.x1 && at.x <= layout.extent.x2 && at.y >= layout.extent.y1 && at.y <= layout.extent.y2).toBe(true);
  }
}

describe('holdGridLayout', () => {
  const before = cluster(
    { a: ['nginx:1', 'nginx:2', 'php:3', 'php:4', 'php:5'], b: ['db:10', 'db:11'], c: ['cron:20'] },
    [
      ['a_1', 'b_10'],
      ['a_2', '10.9.9.9'],
    ],
  );
  const first = gridLayout(before);

  it.each([
    {
      name: 'the same answer',
      after: before,
      moved: [] as string[],
    },
    {
      name: 'a process gone and a new one on the same host',
      after: cluster({ a: ['nginx:1', 'nginx:2', 'php:3', 'php:5', 'php:9'], b: ['db:10', 'db:11'], c: ['cron:20'] }, [['a_1', 'b_10']]),
      moved: [],
    },
    {
      name: 'a host that outgrew its box and a new host',
      after: cluster(
        { a: ['nginx:1', 'nginx:2', 'php:3', 'php:4', 'php:5'], b: ['db:10', 'db:11'], c: ['cron:20', 'cron:21', 'cron:22'], d: ['redis:30'] },
        [['a_2', '10.9.9.9']],
      ),
      moved: ['p:c_20'],
    },
  ])('$name: what stays keeps its place, nothing overlaps', ({ after, moved }) => {
    const held = holdGridLayout(after, first);
    expectSound(after, held);
    for (const list of [after.processes, after.bare]) {
      for (const n of list) {
        const was = first.positions.get(n.id);
        if (!was || moved.includes(n.id)) continue;
        expect(held.positions.get(n.id), n.id).toEqual(was);
      }
    }
    for (const h of after.hosts) {
      const was = first.boxes.get(h.id);
      if (was && !moved.some((id) => id.startsWith(`p:${h.host}_`))) expect(held.boxes.get(h.id), h.id).toEqual(was);
    }
  });

  it('puts a new process in a free place of its own host and new hosts below the rest', () => {
    const after = cluster({ a: ['nginx:1', 'nginx:2', 'php:3', 'php:5', 'php:9'], b: ['db:10', 'db:11'], c: ['cron:20'], d: ['redis:30'] });
    const held = holdGridLayout(after, first);
    const box = corners(first.boxes.get('h:a')!);
    const at = held.positions.get('p:a_9')!;
    expect(at.x > box.x0 && at.x < box.x1 && at.y > box.y0 && at.y < box.y1).toBe(true);
    // php 4's place was freed and is the first free one.
    expect(at).toEqual(first.positions.get('p:a_4'));
    expect(corners(held.boxes.get('h:d')!).y0).toBeGreaterThan(first.extent.y2);
  });

  it('keeps a large cluster sound over a series of refreshes', () => {
    const hosts: Record<string, string[]> = {};
    for (let h = 0; h < 30; h++) hosts[`10.0.0.${h}`] = Array.from({ length: 1 + ((h * 7) % 12) }, (_, p) => `w${p % 3}:${p}`);
    let model = cluster(hosts);
    let layout = gridLayout(model);
    for (let round = 1; round <= 6; round++) {
      // Each round: some hosts lose processes, some gain, one host goes, one comes.
      const next: Record<string, string[]> = {};
      for (const [host, procs] of Object.entries(hosts)) {
        const n = Number(host.split('.')[3]);
        if ((n + round) % 11 === 0) continue;
        next[host] = (n + round) % 3 === 0 ? procs.slice(1) : (n + round) % 3 === 1 ? [...procs, `new:${100 + round}`] : procs;
      }
      next[`10.1.0.${round}`] = [`fresh:${round}`];
      Object.assign(hosts, next);
      model = cluster(next);
      layout = holdGridLayout(model, layout);
      expectSound(model, layout);
    }
  });
});

describe('placeNearPeers', () => {
  it('keeps known places and puts new nodes next to their peers or their host', () => {
    const model = cluster({ a: ['web:1', 'web:2', 'new:3'], b: ['db:10', 'new:11'] }, [['a_3', 'b_10']]);
    const previous = new Map<string, Point>([
      ['p:a_1', { x: 0, y: 0 }],
      ['p:a_2', { x: 40, y: 0 }],
      ['p:b_10', { x: 500, y: 300 }],
    ]);
    const places = placeNearPeers(model, previous, 40);
    expect(places.get('p:a_1')).toEqual({ x: 0, y: 0 });
    expect(places.get('p:b_10')).toEqual({ x: 500, y: 300 });
    const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);
    // Connected to db 10: next to it, not next to its own host's processes.
    expect(dist(places.get('p:a_3')!, { x: 500, y: 300 })).toBeCloseTo(40);
    // No connection: next to the other process of its host.
    expect(dist(places.get('p:b_11')!, { x: 500, y: 300 })).toBeLessThanOrEqual(41);
  });

  it('places a graph seen for the first time without stacking nodes on one point', () => {
    const model = cluster({ a: ['x:1', 'x:2', 'x:3'] });
    const places = placeNearPeers(model, new Map());
    expect(new Set([...places.values()].map((p) => `${p.x},${p.y}`)).size).toBe(3);
  });
});

describe('vanished', () => {
  it('lists the nodes and edges drawn before that are not drawn now', () => {
    const before = cluster({ a: ['web:1', 'web:2'], b: ['db:10'] }, [
      ['a_1', 'b_10'],
      ['a_2', 'b_10'],
    ]);
    const after = cluster({ a: ['web:1'] }, [['a_1', '10.0.0.9']]);
    const gone = vanished(before, after);
    expect(gone.nodes.map((n) => n.id).sort()).toEqual(['h:b', 'p:a_2', 'p:b_10']);
    expect(gone.edges.map((e) => e.id).sort()).toEqual(['e:p:a_1>p:b_10', 'e:p:a_2>p:b_10']);
    expect(vanished(after, after)).toEqual({ nodes: [], edges: [] });
  });
});
