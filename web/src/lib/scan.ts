// The scan answer (POST /api/clusters/:id/scan) indexed for the topology page:
// process details by graph node, the hosts that failed, and which process owns
// each established local endpoint (to name the peer of a socket).

import type { ConnectionInfo, HostScanResult, ProcessInfo } from '../api/types';

export interface ScannedProcess {
  host: string;
  info: ProcessInfo;
}

export interface FailedHost {
  host: string;
  error: string;
}

export interface ScanIndex {
  /** By API node id "host_pid". */
  processes: Map<string, ScannedProcess>;
  failed: FailedHost[];
  /** Hosts whose agent answered. */
  answered: string[];
  /** "host:port" of an established local end to the API node id that owns it. */
  endpoints: Map<string, string>;
}

export const ESTABLISHED = 'ESTABLISHED';

export const nodeIdOf = (host: string, pid: number): string => `${host}_${pid}`;

export function buildScanIndex(results: HostScanResult[] | null): ScanIndex {
  const index: ScanIndex = { processes: new Map(), failed: [], answered: [], endpoints: new Map() };
  const seenFailed = new Set<string>();
  const seenAnswered = new Set<string>();
  for (const r of results ?? []) {
    if (r.error !== undefined && r.error !== null) {
      if (!seenFailed.has(r.host)) index.failed.push({ host: r.host, error: r.error || 'unknown error' });
      seenFailed.add(r.host);
      continue;
    }
    if (!seenAnswered.has(r.host)) index.answered.push(r.host);
    seenAnswered.add(r.host);
    for (const p of r.processes ?? []) {
      const id = nodeIdOf(r.host, p.pid);
      if (!index.processes.has(id)) index.processes.set(id, { host: r.host, info: p });
      for (const c of p.connections ?? []) {
        if (c.status === ESTABLISHED && c.localaddr) index.endpoints.set(`${r.host}:${c.localaddr.port}`, id);
      }
    }
  }
  return index;
}

/** The API node id of the process at the far end of a socket, when known. */
export function peerOf(index: ScanIndex, c: ConnectionInfo): string | undefined {
  if (c.status !== ESTABLISHED || !c.remoteaddr || !c.remoteaddr.ip) return undefined;
  return index.endpoints.get(`${c.remoteaddr.ip}:${c.remoteaddr.port}`);
}
