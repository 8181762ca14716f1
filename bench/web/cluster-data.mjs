// Synthetic cluster answers for the front-end benchmark: `hosts` hosts with
// `perHost` processes each. Every process listens on a port and holds one
// established connection to a process of the next host, so each connection
// is seen from both ends; every tenth process also talks to a database
// address that is listed in the cluster but has no agent. The topology is
// joined from the scan answer the same way the server joins it.

const NAMES = ['nginx', 'postgres', 'redis-server', 'java', 'python3', 'node', 'envoy', 'sshd', 'haproxy', 'kafka-broker-process-long-name'];

export function hostName(h) {
  return `10.1.${Math.floor(h / 250)}.${(h % 250) + 1}`;
}

export function makeScan(hosts, perHost) {
  const bare = ['10.9.0.1', '10.9.0.2'];
  const results = [];
  for (let h = 0; h < hosts; h++) {
    const host = hostName(h);
    const next = hostName((h + 1) % hosts);
    const prev = hostName((h - 1 + hosts) % hosts);
    const processes = [];
    for (let p = 0; p < perHost; p++) {
      const pid = 1000 + p * 7 + (h % 5);
      const name = NAMES[p % NAMES.length];
      const connections = [
        { fd: 3, family: 2, type: 1, localaddr: { ip: '0.0.0.0', port: 8000 + p }, remoteaddr: { ip: '', port: 0 }, status: 'LISTEN' },
        // Outgoing: to process (p + 1) of the next host.
        { fd: 4, family: 2, type: 1, localaddr: { ip: host, port: 40000 + p }, remoteaddr: { ip: next, port: 8000 + ((p + 1) % perHost) }, status: 'ESTABLISHED' },
        // Incoming: from process (p - 1) of the previous host.
        { fd: 5, family: 2, type: 1, localaddr: { ip: host, port: 8000 + p }, remoteaddr: { ip: prev, port: 40000 + ((p - 1 + perHost) % perHost) }, status: 'ESTABLISHED' },
      ];
      if (p % 10 === 0) {
        connections.push({ fd: 6, family: 2, type: 1, localaddr: { ip: host, port: 50000 + p }, remoteaddr: { ip: bare[h % 2], port: 5432 }, status: 'ESTABLISHED' });
      }
      processes.push({
        pid,
        name,
        cmdline: `/usr/sbin/${name} --config /etc/${name}/${name}.conf --worker ${p}`,
        cpu_percent: ((h * 31 + p * 17) % 1000) / 10,
        memory_percent: ((h * 13 + p * 7) % 500) / 100,
        status: 'sleeping',
        create_time: 1741942800000 + p * 1000,
        connections,
      });
    }
    results.push({ host, processes });
  }
  for (const host of bare) results.push({ host, processes: null, error: 'client not connected' });
  return results;
}

/** The topology answer for a scan answer, joined as the server joins it. */
export function topologyFromScan(scan) {
  const combos = [];
  const nodes = [];
  const edges = [];
  const hostSet = new Set(scan.map((r) => r.host));
  const endpoints = new Map();
  const label = (name, pid) => `${Buffer.from(name).length > 20 ? Buffer.from(name).subarray(0, 20).toString() + '...' : name} (${pid})`;
  for (const r of scan) {
    if (r.error) continue;
    combos.push({ id: r.host, label: r.host });
    for (const p of r.processes ?? []) {
      const id = `${r.host}_${p.pid}`;
      nodes.push({ comboId: r.host, id, label: label(p.name, p.pid) });
      for (const c of p.connections ?? []) if (c.status === 'ESTABLISHED') endpoints.set(`${r.host}:${c.localaddr.port}`, id);
    }
  }
  for (const r of scan) {
    if (r.error) continue;
    for (const p of r.processes ?? []) {
      const id = `${r.host}_${p.pid}`;
      for (const c of p.connections ?? []) {
        if (c.status !== 'ESTABLISHED' || !c.remoteaddr.ip || !hostSet.has(c.remoteaddr.ip)) continue;
        edges.push({ source: id, target: endpoints.get(`${c.remoteaddr.ip}:${c.remoteaddr.port}`) ?? c.remoteaddr.ip });
      }
    }
  }
  return { combos, edges, nodes };
}

export function makeCluster(id, scan) {
  return {
    id,
    name: `bench-${scan.length}`,
    description: 'synthetic benchmark cluster',
    hosts: scan.map((r) => r.host),
    rules: { cmd_line_rules: [{ process_name: 'nginx' }] },
    created_at: '2025-03-14T09:26:53+01:00',
    updated_at: '2025-03-14T09:26:53+01:00',
  };
}
