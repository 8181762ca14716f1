import { describe, expect, it } from 'vitest';
import type { Cluster } from '../api/types';
import {
  buildCreateBody,
  buildUpdateBody,
  emptyFormValues,
  formValuesFromCluster,
  hostKind,
  isDuplicateNameError,
  parseHosts,
  parsePids,
  ruleSummary,
  type ClusterFormValues,
} from './cluster-form';

const stored: Cluster = {
  id: 7,
  name: 'web',
  description: 'front tier',
  hosts: ['10.0.0.1', '10.0.0.2'],
  rules: { pids: [1, 2], cmd_line_rules: [{ process_name: 'nginx' }, { process_name: 'java', arg_keyword: 'tomcat' }] },
  created_at: '2025-03-14T09:26:53.12+01:00',
  updated_at: '2025-03-14T09:26:53.12+01:00',
};

const values = (over: Partial<ClusterFormValues>): ClusterFormValues => ({ ...emptyFormValues(), ...over });

describe('field parsing', () => {
  it('reads hosts one per line, with commas or blanks', () => {
    expect(parseHosts(' 10.0.0.1\n10.0.0.2, 10.0.0.3 ;fe80::1\n\n')).toEqual({ hosts: ['10.0.0.1', '10.0.0.2', '10.0.0.3', 'fe80::1'] });
    expect(parseHosts('')).toEqual({ hosts: [] });
    expect(parseHosts('a\nb\na').error).toBe('Listed more than once: a');
  });

  it('reads process ids as 32-bit numbers', () => {
    expect(parsePids('1, 2 3\n4')).toEqual({ pids: [1, 2, 3, 4] });
    expect(parsePids('2147483647').pids).toEqual([2147483647]);
    expect(parsePids('2147483648').error).toContain('2147483648');
    expect(parsePids('12, -1, 1.5, abc').error).toBe('Not a process id: -1, 1.5, abc (whole numbers from 1 to 2147483647)');
    // No process has id 0: a pid below 1 is refused.
    expect(parsePids('0, 7').error).toBe('Not a process id: 0 (whole numbers from 1 to 2147483647)');
    expect(parsePids('00').pids).toEqual([]);
  });
});

describe('buildCreateBody', () => {
  it('builds the request with empty lists left out of the rule', () => {
    const r = buildCreateBody(
      values({
        name: '  web ',
        description: 'front',
        hosts: '10.0.0.1\n10.0.0.2',
        pids: '',
        rules: [
          { processName: 'nginx', argKeyword: '' },
          { processName: ' java ', argKeyword: ' tomcat ' },
          { processName: '', argKeyword: '' },
        ],
      }),
    );
    expect(r).toEqual({
      ok: true,
      value: {
        name: 'web',
        description: 'front',
        hosts: ['10.0.0.1', '10.0.0.2'],
        rules: { cmd_line_rules: [{ process_name: 'nginx' }, { process_name: 'java', arg_keyword: 'tomcat' }] },
      },
    });
    expect(buildCreateBody(values({ name: 'x' }))).toEqual({ ok: true, value: { name: 'x', description: '', hosts: [], rules: {} } });
  });

  it('reports every field that is wrong at once', () => {
    const r = buildCreateBody(
      values({ name: ' ', description: 'd'.repeat(1025), hosts: 'a a', pids: 'x', rules: [{ processName: '', argKeyword: 'k' }] }),
    );
    expect(r.ok).toBe(false);
    if (r.ok) return;
    expect(Object.keys(r.errors).sort()).toEqual(['description', 'hosts', 'name', 'pids', 'rules']);
    expect(r.errors.name).toBe('A name is required');
  });
});

describe('buildUpdateBody', () => {
  it('sends nothing for an untouched form', () => {
    expect(buildUpdateBody(stored, formValuesFromCluster(stored))).toEqual({ ok: true, value: {} });
  });

  it('sends only what changed; the rule goes whole', () => {
    const v = formValuesFromCluster(stored);
    v.description = 'new text';
    v.rules = v.rules.slice(1);
    expect(buildUpdateBody(stored, v)).toEqual({
      ok: true,
      value: { description: 'new text', rules: { pids: [1, 2], cmd_line_rules: [{ process_name: 'java', arg_keyword: 'tomcat' }] } },
    });
  });

  it('empties the host list only when asked', () => {
    const v = formValuesFromCluster(stored);
    v.hosts = '';
    expect(buildUpdateBody(stored, v)).toEqual({ ok: true, value: { hosts: [] } });
    // A cluster created without hosts keeps its absent list when the field stays empty.
    const noHosts = { ...stored, hosts: null };
    expect(buildUpdateBody(noHosts, formValuesFromCluster(noHosts))).toEqual({ ok: true, value: {} });
  });

  it('sees a changed host order and a renamed cluster', () => {
    const v = formValuesFromCluster(stored);
    v.hosts = '10.0.0.2\n10.0.0.1';
    v.name = 'web2';
    expect(buildUpdateBody(stored, v)).toEqual({ ok: true, value: { name: 'web2', hosts: ['10.0.0.2', '10.0.0.1'] } });
  });
});

describe('ruleSummary', () => {
  it('lists pids and command-line rules', () => {
    expect(ruleSummary(stored.rules)).toBe('pid 1, 2 · nginx · java [tomcat]');
    expect(ruleSummary({})).toBe('no rule');
  });
});

describe('host entries', () => {
  it.each([
    ['10.0.0.5', 'ipv4'],
    ['255.255.255.255', 'ipv4'],
    ['fe80::1', 'ipv6'],
    ['::ffff:10.0.0.1', 'ipv6'],
    ['2001:db8:0:0:0:0:0:1', 'ipv6'],
    ['db-1', 'name'],
    ['db-1.prod.example.com', 'name'],
    ['not-a-host!!', 'invalid'],
    ['300.1.1.1', 'invalid'],
    ['10.0.0', 'invalid'],
    ['http://x', 'invalid'],
    ['fe80::1::2', 'invalid'],
    ['-leading-dash', 'invalid'],
    ['under_score', 'invalid'],
  ] as const)('%s is %s', (text, kind) => {
    expect(hostKind(text)).toBe(kind);
  });

  it('refuses what is neither an address nor a host name, and says agents are matched by address', () => {
    const r = parseHosts('10.0.0.1\nnot-a-host!!\n300.1.1.1\nhttp://x');
    expect(r.error).toBe(
      'Neither an IPv4/IPv6 address nor a host name: not-a-host!!, 300.1.1.1, http://x. Agents are matched by the address they connect from.',
    );
    const form = buildCreateBody(values({ name: 'n', hosts: 'http://x' }));
    expect(form.ok).toBe(false);
  });

  it('accepts a host name with a warning that agents are matched by address', () => {
    const r = parseHosts('10.0.0.1 db-1');
    expect(r.error).toBeUndefined();
    expect(r.warning).toBe('Not an address: db-1. Agents are matched by the address they connect from; a host name matches no agent.');
    expect(parseHosts('10.0.0.1 fe80::1').warning).toBeUndefined();
  });
});

describe('isDuplicateNameError', () => {
  it.each([
    ["failed to create cluster: Error 1062 (23000): Duplicate entry 'web' for key 'uni_clusters_name'", true],
    ["Error 1062 (23000): Duplicate entry 'web' for key 'clusters.uni_clusters_name'", true],
    ["Duplicate entry 'web' for key 'uni_clusters_name'", true],
    ['failed to create cluster: Error 2006 (HY000): MySQL server has gone away', false],
    ['failed to update cluster', false],
    ['cluster name is required', false],
  ] as const)('%s', (text, expected) => {
    expect(isDuplicateNameError(text)).toBe(expected);
  });
});
