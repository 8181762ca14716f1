// Types of the synthetic cluster answers (cluster-data.mjs), for the tests
// that use the generator.

export interface GeneratedHostScan {
  host: string;
  processes: unknown[] | null;
  error?: string;
}

export function hostName(h: number): string;
export function makeScan(hosts: number, perHost: number): GeneratedHostScan[];
export function topologyFromScan(scan: GeneratedHostScan[]): {
  combos: Array<{ id: string; label: string }>;
  edges: Array<{ source: string; target: string }>;
  nodes: Array<{ comboId: string; id: string; label: string }>;
};
export function makeCluster(id: number, scan: GeneratedHostScan[]): unknown;
