import { describe, expect, it } from 'vitest';
import type { Topology } from '../api/types';
import { buildGraph } from './graph';
import { changeCount, diffGraphs, withChanges } from './graph-diff';

const before: Topology = {
  combos: [{ id: 'a', label: 'a' }, { id: 'b', label: 'b' }, { id: 'c', label: 'c' }],
  nodes: [
    { comboId: 'a', id: 'a_1', label: 'web (1)' },
    { comboId: 'a', id: 'a_2', label: 'cron (2)' },
    { comboId: 'b', id: 'b_3', label: 'db (3)' },
    { comboId: 'c', id: 'c_4', label: 'cache (4)' },
  ],
  edges: [
    { source: 'a_1', target: 'b_3' },
    { source: 'b_3', target: 'a_1' },
    { source: 'a_1', target: 'c_4' },
  ],
};
// cron went, worker came; web -> cache went (host c is gone), worker -> db came;
// web <-> db is now seen from one end only: the same connection.
const after: Topology = {
  combos: [{ id: 'a', label: 'a' }, { id: 'b', label: 'b' }],
  nodes: [
    { comboId: 'a', id: 'a_1', label: 'web (1)' },
    { comboId: 'a', id: 'a_5', label: 'worker (5)' },
    { comboId: 'b', id: 'b_3', label: 'db (3)' },
  ],
  edges: [
    { source: 'a_1', target: 'b_3' },
    { source: 'a_5', target: 'b_3' },
  ],
};

describe('diffGraphs', () => {
  const prev = buildGraph(before);
  const next = buildGraph(after);
  const c = diffGraphs(prev, next);

  it('finds what appeared and what went', () => {
    expect(c.addedProcesses.map((p) => p.id)).toEqual(['p:a_5']);
    expect(c.removedProcesses.map((p) => p.id)).toEqual(['p:a_2', 'p:c_4']);
    expect(c.addedEdges.map((e) => e.id)).toEqual(['e:p:a_5>p:b_3']);
    expect(c.removedEdges.map((e) => e.id)).toEqual(['e:p:a_1>p:c_4']);
    expect(changeCount(c)).toEqual({ added: 2, removed: 3 });
  });

  it('puts the vanished back, marked, with the host that went with them', () => {
    const m = withChanges(next, prev, c);
    expect(m.hosts.map((h) => [h.id, h.change])).toEqual([
      ['h:a', undefined],
      ['h:b', undefined],
      ['h:c', 'removed'],
    ]);
    expect(m.processes.map((p) => [p.id, p.change])).toEqual([
      ['p:a_1', undefined],
      ['p:a_5', 'added'],
      ['p:b_3', undefined],
      ['p:a_2', 'removed'],
      ['p:c_4', 'removed'],
    ]);
    expect(m.edges.map((e) => [e.id, e.change])).toEqual([
      ['e:p:a_1>p:b_3', undefined],
      ['e:p:a_5>p:b_3', 'added'],
      ['e:p:a_1>p:c_4', 'removed'],
    ]);
    // The answer itself is left as it was.
    expect(next.processes.some((p) => p.change)).toBe(false);
  });

  it('an unchanged answer has no changes', () => {
    expect(changeCount(diffGraphs(prev, buildGraph(before)))).toEqual({ added: 0, removed: 0 });
  });
});
