import { describe, expect, it } from 'vitest';
import type { ConnectionInfo, HostScanResult, ProcessInfo } from '../api/types';
import { buildScanIndex, peerOf } from './scan';

const conn = (status: string, lip: string, lport: number, rip: string, rport: number): ConnectionInfo => ({
  fd: 3,
  family: 2,
  type: 1,
  localaddr: { ip: lip, port: lport },
  remoteaddr: { ip: rip, port: rport },
  status,
});

const proc = (pid: number, name: string, connections: ConnectionInfo[] | null): ProcessInfo => ({
  pid,
  name,
  cmdline: `/usr/bin/${name}`,
  cpu_percent: 1.5,
  memory_percent: 0.25,
  status: 'running',
  create_time: 1741942800000,
  connections,
});

const results: HostScanResult[] = [
  { host: '10.0.0.1', processes: [proc(100, 'nginx', [conn('ESTABLISHED', '10.0.0.1', 50000, '10.0.0.2', 80), conn('LISTEN', '0.0.0.0', 443, '', 0)])] },
  { host: '10.0.0.2', processes: [proc(200, 'app', [conn('ESTABLISHED', '10.0.0.2', 80, '10.0.0.1', 50000)]), proc(201, 'idle', null)] },
  { host: '10.0.0.3', processes: null, error: 'client not connected' },
  { host: '10.0.0.3', processes: null, error: 'client not connected' },
  { host: '10.0.0.4', processes: null, error: '' },
];

describe('buildScanIndex', () => {
  const index = buildScanIndex(results);

  it('indexes processes by node id and lists each failed host once', () => {
    expect([...index.processes.keys()]).toEqual(['10.0.0.1_100', '10.0.0.2_200', '10.0.0.2_201']);
    expect(index.processes.get('10.0.0.2_200')?.info.name).toBe('app');
    expect(index.failed).toEqual([
      { host: '10.0.0.3', error: 'client not connected' },
      { host: '10.0.0.4', error: 'unknown error' },
    ]);
    expect(index.answered).toEqual(['10.0.0.1', '10.0.0.2']);
  });

  it('names the process at the far end of an established socket', () => {
    const nginx = index.processes.get('10.0.0.1_100')!.info.connections!;
    expect(peerOf(index, nginx[0])).toBe('10.0.0.2_200');
    expect(peerOf(index, nginx[1])).toBeUndefined();
    expect(peerOf(index, conn('ESTABLISHED', '10.0.0.1', 1, '10.9.9.9', 80))).toBeUndefined();
    expect(peerOf(index, { ...nginx[0], remoteaddr: null })).toBeUndefined();
  });

  it('takes an absent answer as no hosts', () => {
    expect(buildScanIndex(null)).toMatchObject({ failed: [], answered: [] });
  });
});
