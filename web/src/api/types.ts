// Shapes of the morla-server HTTP API as the front end reads them.

export interface ProcessRule {
  process_name: string;
  arg_keyword?: string;
}

export interface Rule {
  pids?: number[];
  cmd_line_rules?: ProcessRule[];
}

export interface Cluster {
  id: number;
  name: string;
  description: string;
  hosts: string[] | null;
  rules: Rule;
  created_at: string;
  updated_at: string;
}

/** Body of POST /api/clusters. */
export interface CreateClusterBody {
  name: string;
  description?: string;
  hosts?: string[];
  rules?: Rule;
}

/** Body of PUT /api/clusters/:id: only the fields that change. */
export interface UpdateClusterBody {
  name?: string;
  description?: string;
  hosts?: string[];
  rules?: Rule;
}

/** Answer of GET /api/clusters. */
export interface ClusterPage {
  data: Cluster[] | null;
  page: number;
  perpage: number;
  total: number;
}

export interface Addr {
  ip: string;
  port: number;
}

export interface ConnectionInfo {
  fd: number;
  family: number;
  type: number;
  localaddr: Addr | null;
  remoteaddr: Addr | null;
  status: string;
}

export interface ProcessInfo {
  pid: number;
  name: string;
  cmdline: string;
  cpu_percent: number;
  memory_percent: number;
  status: string;
  create_time: number;
  connections: ConnectionInfo[] | null;
}

/** One entry of POST /api/clusters/:id/scan. */
export interface HostScanResult {
  host: string;
  processes: ProcessInfo[] | null;
  error?: string;
}

export interface TopologyCombo {
  id: string;
  label: string;
}

export interface TopologyNode {
  comboId: string;
  id: string;
  label: string;
}

export interface TopologyEdge {
  source: string;
  target: string;
}

/** The "data" of GET /api/cluster?cluster_id=N. */
export interface Topology {
  combos: TopologyCombo[] | null;
  edges: TopologyEdge[] | null;
  nodes: TopologyNode[] | null;
}

/** One run of GET /api/diagnosis. */
export interface DiagnosisItem {
  filename: string;
  time: string;
  prompt: string;
  uuid: string;
}

/** Answer of GET /api/session (and of a login). */
export type Session = { auth: false } | { auth: true; name: string; role: string };

/** One entry of GET /api/agents. Times are RFC 3339. */
export interface AgentStatus {
  address: string;
  host: string;
  hostname: string;
  os: string;
  arch: string;
  cpus: number;
  connectedSince: string;
  /** Null before the agent's first heartbeat. */
  lastHeartbeat: string | null;
  /** The load the last heartbeat carried; null before the first. */
  load: number | null;
}
