import { describe, expect, it } from 'vitest';
// The benchmark's generator: hosts in a ring, each process connected to one
// of the next host, every tenth also to a listed address without an agent.
import { makeScan, topologyFromScan } from '../../../bench/web/cluster-data.mjs';
import type { Topology } from '../api/types';
import { buildGraph, edgeWidth, type GraphModel } from './graph';
import { collapsedHostMap, defaultLevel, levelView, outsideGroup, parseLevel, type LevelOptions, type LevelView } from './graph-level';

function generated(hosts: number, perHost: number): { model: GraphModel; listed: string[] } {
  const scan = makeScan(hosts, perHost);
  return { model: buildGraph(topologyFromScan(scan) as Topology), listed: scan.map((r) => r.host) };
}

const counts = (v: { model: GraphModel }) => ({
  hosts: v.model.hosts.length,
  processes: v.model.processes.length,
  bare: v.model.bare.length,
  edges: v.model.edges.length,
});

describe('levelView on 100 hosts x 50 processes', () => {
  const { model, listed } = generated(100, 50);
  const base: LevelOptions = { level: 'hosts', expanded: new Set(), listedHosts: listed };

  it('the host map has one node per host and one edge per host pair', () => {
    const v = levelView(model, base);
    // 100 ring neighbours, and each host to one of the two addresses without agent.
    expect(counts(v)).toEqual({ hosts: 100, processes: 0, bare: 2, edges: 200 });
    const ring = v.model.edges.find((e) => e.source === 'h:10.1.0.1' && e.target === 'h:10.1.0.2')!;
    // 50 connections, each reported from both ends.
    expect(ring).toMatchObject({ count: 50, reverseCount: 50, kind: 'process', grouped: true });
    // Width by the number of connections.
    expect(edgeWidth(ring)).toBe(7);
    expect(v.model.edges.filter((e) => e.target.startsWith('x:')).map(edgeWidth)).toEqual(Array(100).fill(3));
    // The process count in the label; the details say it in words.
    expect(v.model.hosts[0]!.label).toBe('10.1.0.1 (50)');
    expect(v.model.edges.filter((e) => e.target.startsWith('x:')).every((e) => e.count === 5 && e.kind === 'bare')).toBe(true);
    // Every process is drawn as its host.
    expect(v.shownAs.get('p:10.1.0.1_1000')).toBe('h:10.1.0.1');
  });

  it('a host expanded in place shows its processes; the rest stay collapsed', () => {
    const v = levelView(model, { ...base, expanded: new Set(['h:10.1.0.1']) });
    // 50 processes, each to the next host and from the previous one, 5 to an
    // address; 98 ring pairs and 99 host-to-address edges are left.
    expect(counts(v)).toEqual({ hosts: 100, processes: 50, bare: 2, edges: 50 + 50 + 5 + 98 + 99 });
    expect(v.model.hosts[0]!.label).toBe('10.1.0.1');
    expect(v.model.processes.every((p) => p.parent === 'h:10.1.0.1')).toBe(true);
    expect(v.shownAs.get('p:10.1.0.1_1000')).toBe('p:10.1.0.1_1000');
    // Collapsing again gives the host map back.
    expect(counts(levelView(model, base))).toEqual({ hosts: 100, processes: 0, bare: 2, edges: 200 });
  });

  it('the name view groups processes by name across hosts', () => {
    const v = levelView(model, { ...base, level: 'names' });
    // Ten names, each talking to the next; nginx (every tenth process) to both addresses.
    expect(counts(v)).toEqual({ hosts: 10, processes: 0, bare: 2, edges: 12 });
    const nginx = v.model.hosts.find((h) => h.id === 'n:nginx')!;
    expect(nginx.label).toBe('nginx (500 on 100 hosts)');
    const pair = v.model.edges.find((e) => e.source === 'n:nginx' && e.target === 'n:postgres')!;
    expect(pair.count + pair.reverseCount).toBe(1000);
  });

  it('the process view keeps everything when every process has a connection', () => {
    const v = levelView(model, { ...base, level: 'processes' });
    expect(v.model).toBe(model);
    expect(v.hiddenIdle).toBe(0);
  });
});

describe('host map with hosts open', () => {
  // Hosts in a ring, a process of each talking inside its own host, to a host
  // address, to a listed address without agent and to addresses outside.
  const hosts = ['a', 'b', 'c', 'd'];
  const topology: Topology = {
    combos: hosts.map((id) => ({ id, label: id })),
    nodes: hosts.flatMap((h) => [1, 2, 3].map((pid) => ({ comboId: h, id: `${h}_${pid}`, label: `p${pid} (${pid})` }))),
    edges: hosts.flatMap((h, i) => {
      const next = hosts[(i + 1) % hosts.length]!;
      return [
        { source: `${h}_1`, target: `${next}_2` },
        { source: `${next}_2`, target: `${h}_1` },
        { source: `${h}_1`, target: `${h}_2` },
        { source: `${h}_3`, target: next },
        { source: `${h}_3`, target: '10.9.0.1' },
        { source: `${h}_2`, target: `192.168.1.${i}` },
        { source: `${h}_2`, target: `${h}_2` },
      ];
    }),
  };
  const model = buildGraph(topology);
  const listedHosts = [...hosts, '10.9.0.1'];

  /** The host map's edges worked out from scratch: every edge's ends as drawn, summed per pair. */
  function reference(expanded: Set<string>): string[] {
    const drawn = (id: string): string => {
      const p = model.processes.find((n) => n.id === id);
      if (p) return expanded.has(p.parent!) ? p.id : p.parent!;
      if (id.startsWith('x:') && !listedHosts.includes(id.slice(2))) return `o:${outsideGroup(id.slice(2))}`;
      return id;
    };
    const sums = new Map<string, { a: string; b: string; ab: number; ba: number }>();
    for (const e of model.edges) {
      const s = drawn(e.source);
      const t = drawn(e.target);
      if (s === t && !s.startsWith('p:')) continue;
      const [a, b] = s <= t ? [s, t] : [t, s];
      const sum = sums.get(`${a} ${b}`) ?? { a, b, ab: 0, ba: 0 };
      sums.set(`${a} ${b}`, sum);
      if (s <= t) {
        sum.ab += e.count;
        sum.ba += e.reverseCount;
      } else {
        sum.ab += e.reverseCount;
        sum.ba += e.count;
      }
    }
    return [...sums.values()].map((s) => (s.ab > 0 ? `${s.a} ${s.b} ${s.ab} ${s.ba}` : `${s.b} ${s.a} ${s.ba} 0`)).sort();
  }
  const shown = (v: { model: GraphModel }) => v.model.edges.map((e) => `${e.source} ${e.target} ${e.count} ${e.reverseCount}`).sort();

  it('opening and closing hosts in any order gives the edges worked out from scratch', () => {
    const steps = [['h:a'], ['h:a', 'h:b'], ['h:b'], ['h:a', 'h:b', 'h:c', 'h:d'], ['h:c'], []];
    for (const open of steps) {
      const expanded = new Set(open);
      const v = levelView(model, { level: 'hosts', expanded, listedHosts });
      expect(shown(v), open.join(',')).toEqual(reference(expanded));
      expect(v.model.processes.map((p) => p.parent).every((h) => expanded.has(h!))).toBe(true);
      for (const p of model.processes) expect(v.shownAs.get(p.id)).toBe(expanded.has(p.parent!) ? p.id : p.parent);
    }
  });

  it('an edge between hosts keeps the look of a process connection while one is in it', () => {
    const v = levelView(model, { level: 'hosts', expanded: new Set(['h:a']), listedHosts });
    // d's process 3 to the address of a: an address connection.
    expect(v.model.edges.find((e) => e.source === 'h:d' && e.target === 'h:a')?.kind).toBe('host');
    expect(v.model.edges.find((e) => e.source === 'h:b' && e.target === 'h:c')?.kind).toBe('process');
  });
});

describe('idle processes', () => {
  // One host with 400 processes without connections and two connected ones.
  const topology: Topology = {
    combos: [{ id: 'a', label: 'a' }, { id: 'b', label: 'b' }],
    nodes: [
      ...Array.from({ length: 400 }, (_, i) => ({ comboId: 'a', id: `a_${i + 10}`, label: `kworker (${i + 10})` })),
      { comboId: 'a', id: 'a_1', label: 'nginx (1)' },
      { comboId: 'b', id: 'b_2', label: 'app (2)' },
    ],
    edges: [{ source: 'a_1', target: 'b_2' }],
  };
  const model = buildGraph(topology);

  it.each([
    ['processes, large', { level: 'processes' as const }, true, 400, 2],
    ['processes, shown on request', { level: 'processes' as const, showIdle: true }, false, 0, 402],
    ['host map, host expanded', { level: 'hosts' as const, expanded: new Set(['h:a']) }, true, 400, 1],
    ['host map, shown on request', { level: 'hosts' as const, expanded: new Set(['h:a']), showIdle: true }, false, 0, 401],
  ])('%s', (_, options, hidden, hiddenCount, processes) => {
    const v = levelView(model, { expanded: new Set(), ...options });
    expect(v.idleHidden).toBe(hidden);
    expect(v.hiddenIdle).toBe(hiddenCount);
    expect(v.model.processes).toHaveLength(processes);
  });

  it('a small view keeps idle processes', () => {
    const small = buildGraph({ ...topology, nodes: topology.nodes!.slice(395) });
    const v = levelView(small, { level: 'processes', expanded: new Set() });
    expect(v.idleHidden).toBe(false);
    expect(v.model.processes).toHaveLength(7);
  });
});

describe('addresses outside the cluster', () => {
  const model = buildGraph({
    combos: [{ id: '10.0.0.1', label: '10.0.0.1' }],
    nodes: [{ comboId: '10.0.0.1', id: '10.0.0.1_1', label: 'app (1)' }],
    edges: [
      { source: '10.0.0.1_1', target: '192.168.5.7' },
      { source: '10.0.0.1_1', target: '192.168.5.9' },
      { source: '10.0.0.1_1', target: '10.0.0.9' },
    ],
  });

  it('are gathered per /24; listed hosts without agent stay on their own', () => {
    const v = levelView(model, { level: 'hosts', expanded: new Set(), listedHosts: ['10.0.0.1', '10.0.0.9'] });
    expect(v.model.bare.map((b) => [b.id, b.label])).toEqual([
      ['x:10.0.0.9', '10.0.0.9'],
      ['o:192.168.5.0/24', 'outside 192.168.5.0/24 (2 addresses)'],
    ]);
    expect(v.model.edges.find((e) => e.target === 'o:192.168.5.0/24')).toMatchObject({ source: 'h:10.0.0.1', count: 2, kind: 'bare' });
  });

  it('a listed host without agent and without connections still has its node on the host map', () => {
    const v = levelView(model, { level: 'hosts', expanded: new Set(), listedHosts: ['10.0.0.1', '10.0.0.9', '10.0.0.7'] });
    expect(v.model.bare.map((b) => b.id)).toEqual(['x:10.0.0.9', 'x:10.0.0.7', 'o:192.168.5.0/24']);
    // Not in the process view: nothing points at it there.
    const p = levelView(model, { level: 'processes', expanded: new Set(), listedHosts: ['10.0.0.1', '10.0.0.9', '10.0.0.7'] });
    expect(p.model.bare.map((b) => b.id)).toEqual(['x:10.0.0.9', 'x:192.168.5.7', 'x:192.168.5.9']);
  });

  it.each([
    ['192.168.5.7', '192.168.5.0/24'],
    ['fe80::1', 'fe80::1'],
  ])('%s is in %s', (address, group) => {
    expect(outsideGroup(address)).toBe(group);
  });
});

describe('levels', () => {
  it.each([
    [1, 'processes'],
    [6, 'processes'],
    [7, 'hosts'],
    [1000, 'hosts'],
  ] as const)('%i hosts open on %s', (hosts, level) => {
    expect(defaultLevel(hosts)).toBe(level);
  });

  it('reads a level from the address', () => {
    expect(parseLevel('names')).toBe('names');
    expect(parseLevel('graph')).toBeUndefined();
    expect(parseLevel(null)).toBeUndefined();
  });
});

describe('collapsedHostMap', () => {
  /** A view as plain data, edges in a fixed order. */
  const plain = (v: LevelView) => ({
    hosts: v.model.hosts,
    bare: v.model.bare,
    edges: [...v.model.edges].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)),
    idleHidden: v.idleHidden,
  });
  const scan = makeScan(30, 12);
  const generatedTopology = topologyFromScan(scan) as Topology;
  const small: Topology = {
    combos: [{ id: 'a', label: 'a' }, { id: 'b', label: 'b' }, { id: 'b', label: 'b' }],
    nodes: [
      { comboId: 'a', id: 'a_1', label: 'x (1)' },
      { comboId: 'a', id: 'a_1', label: 'x (1)' },
      { comboId: 'a', id: 'a_2', label: 'y (2)' },
      { comboId: 'b', id: 'b_3', label: 'z (3)' },
      { comboId: 'c', id: 'c_4', label: 'w (4)' },
    ],
    edges: [
      { source: 'a_1', target: 'b_3' },
      { source: 'b_3', target: 'a_1' },
      { source: 'a_1', target: 'b' },
      { source: 'a_2', target: 'a_1' },
      { source: 'a_2', target: '192.168.7.1' },
      { source: 'a_2', target: '192.168.7.2' },
      { source: 'b_3', target: '10.0.0.9' },
      { source: 'zz_9', target: 'a_1' },
    ],
  };
  it.each([
    ['the generated cluster', generatedTopology, scan.map((r) => r.host)],
    ['the generated cluster, no list', generatedTopology, undefined],
    ['hosts twice, unknown sources, addresses in and outside the list', small, ['a', 'b', '10.0.0.9', '10.0.0.7']],
  ])('%s: the same view as the host map of the whole graph', (_, topology, listedHosts) => {
    const options = listedHosts ? { listedHosts } : {};
    const whole = levelView(buildGraph(topology), { level: 'hosts', expanded: new Set(), ...options });
    const quick = collapsedHostMap(topology, options);
    expect(plain(quick)).toEqual(plain(whole));
    const model = buildGraph(topology);
    expect(quick.processes).toBe(model.processes.length);
    for (const p of model.processes) expect(quick.shownAs.get(p.id)).toBe(whole.shownAs.get(p.id));
  });
});
