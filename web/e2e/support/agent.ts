// A scripted host agent: dials the server's agent port from a chosen local
// address (so the server sees it as that host), answers system.os_info and
// process.scan with fixed processes, and records the rules it was asked for.
// Messages are JSON-RPC 2.0 bodies framed by a Content-Length header.

import { connect, type Socket } from 'node:net';

export interface Addr {
  ip: string;
  port: number;
}

export interface Connection {
  fd: number;
  family: number;
  type: number;
  localaddr: Addr;
  remoteaddr: Addr;
  status: string;
}

export interface Process {
  pid: number;
  name: string;
  cmdline: string;
  cpu_percent: number;
  memory_percent: number;
  status: string;
  create_time: number;
  connections: Connection[] | null;
}

export interface ScanRule {
  pids?: number[];
  cmd_line_rules?: Array<{ process_name: string; arg_keyword?: string }>;
}

/** Which processes a rule selects: by pid, or by name with an optional keyword in the command line. */
export function selectProcesses(processes: Process[], rule: ScanRule): Process[] {
  const pids = rule.pids ?? [];
  const rules = rule.cmd_line_rules ?? [];
  if (pids.length === 0 && rules.length === 0) return processes;
  return processes.filter(
    (p) =>
      pids.includes(p.pid) ||
      rules.some((r) => r.process_name === p.name && (!r.arg_keyword || p.cmdline.includes(r.arg_keyword))),
  );
}

export class FakeAgent {
  readonly rules: ScanRule[] = [];
  private socket: Socket | undefined;
  private buffer = Buffer.alloc(0);

  constructor(
    readonly host: string,
    private processes: Process[],
  ) {}

  /** What the next scans answer: a host whose processes changed. */
  setProcesses(processes: Process[]): void {
    this.processes = processes;
  }

  /** Connects to the agent port; resolves once the connection is open. */
  connect(port: number): Promise<void> {
    return new Promise((resolve, reject) => {
      const socket = connect({ host: '127.0.0.1', port, localAddress: this.host }, () => {
        socket.off('error', reject);
        resolve();
      });
      socket.once('error', reject);
      socket.on('data', (chunk) => this.onData(chunk));
      socket.on('error', () => undefined);
      this.socket = socket;
    });
  }

  close(): void {
    this.socket?.destroy();
    this.socket = undefined;
  }

  private send(message: object): void {
    const body = Buffer.from(JSON.stringify(message), 'utf8');
    this.socket?.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, 'ascii'), body]));
  }

  private onData(chunk: Buffer): void {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buffer.subarray(0, end).toString('ascii');
      const match = /^Content-Length: *(\d+)\s*$/im.exec(head);
      if (!match) {
        this.close();
        return;
      }
      const length = Number(match[1]);
      if (this.buffer.length < end + 4 + length) return;
      const body = this.buffer.subarray(end + 4, end + 4 + length).toString('utf8');
      this.buffer = this.buffer.subarray(end + 4 + length);
      this.onMessage(JSON.parse(body) as { id?: unknown; method?: string; params?: { rule?: ScanRule } });
    }
  }

  private onMessage(message: { id?: unknown; method?: string; params?: { rule?: ScanRule } }): void {
    if (message.method === undefined || message.id === undefined) return;
    const id = message.id;
    switch (message.method) {
      case 'system.os_info':
        this.send({ jsonrpc: '2.0', id, result: { hostname: `agent-${this.host}`, os: 'linux', arch: 'amd64', cpus: 4 } });
        break;
      case 'process.scan': {
        const rule = message.params?.rule ?? {};
        this.rules.push(rule);
        this.send({ jsonrpc: '2.0', id, result: { processes: selectProcesses(this.processes, rule) } });
        break;
      }
      default:
        this.send({ jsonrpc: '2.0', id, error: { code: -32601, message: `method not found: ${message.method}` } });
    }
  }
}

export function socket(status: string, local: Addr, remote: Addr, fd = 3): Connection {
  return { fd, family: 2, type: 1, localaddr: local, remoteaddr: remote, status };
}

export function process(pid: number, name: string, cmdline: string, connections: Connection[], cpu = 1.5, mem = 0.75): Process {
  return { pid, name, cmdline, cpu_percent: cpu, memory_percent: mem, status: 'S', create_time: 1741942800000, connections };
}
