#!/usr/bin/env python3
"""CPU of the real agent per full scan against `ss -tanp` plus `ps -eo ...` on the same host.

    bench/agent_cpu_bench.py <morla-server> <morla-agent> [--rounds R] [--scans N]

Starts the server (MORLA_TEST_MYSQL_* name its database) and one agent connected to it,
makes a cluster of this host with no rules (every process), and then, alternately in each
round, asks the server for N cluster scans (each one full scan of the agent: /proc read,
sockets joined, answer encoded and sent) and runs `ss -tanp` plus
`ps -eo pid,comm,args,stat,lstart,%cpu,%mem` N times with their output thrown away. The
agent's CPU comes from /proc/<pid>/stat (user + system), the tools' from the children's
resource usage. Also prints the agent binary's size and its resident memory idle and at its
peak (VmHWM) after the scans.
"""
import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http(method, port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.read()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("agent")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--scans", type=int, default=40)
    a = ap.parse_args()
    env = os.environ
    work = tempfile.mkdtemp(prefix="morla-agent-cpu.")
    http_port, rpc_port = free_port(), free_port()
    os.makedirs(f"{work}/logs")
    with open(f"{work}/config.yaml", "w") as f:
        f.write(f"""server:
  host: "127.0.0.1"
  port: {http_port}
  rpcPort: {rpc_port}
mysql:
  user: "{env['MORLA_TEST_MYSQL_USER']}"
  password: "{env['MORLA_TEST_MYSQL_PASSWORD']}"
  host: "{env['MORLA_TEST_MYSQL_HOST']}"
  port: {env['MORLA_TEST_MYSQL_PORT']}
  dbname: "{env['MORLA_TEST_MYSQL_DB']}"
agent:
  host: "127.0.0.1"
  port: 1
workflowLogDir: "{work}/logs"
log:
  level: "warn"
""")
    procs = []
    try:
        server = subprocess.Popen([os.path.realpath(a.server)], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        for _ in range(200):
            try:
                http("GET", http_port, "/ping")
                break
            except OSError:
                time.sleep(0.05)
        agent = subprocess.Popen([os.path.realpath(a.agent), "--port", str(rpc_port),
                                  "--log-level", "warn"], env={},
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        for _ in range(200):
            if b"127.0.0.1" in http("GET", http_port, "/api/clients"):
                break
            time.sleep(0.05)
        time.sleep(1)
        idle_rss = status_kib(agent.pid, "VmRSS")
        name = f"bench-{os.getpid()}-{int(time.time())}"
        created = json.loads(http("POST", http_port, "/api/clusters",
                                  json.dumps({"name": name, "hosts": ["127.0.0.1"], "rules": {}})))
        cid = created["data"]["id"]
        answer = json.loads(http("POST", http_port, f"/api/clusters/{cid}/scan"))
        entry = answer["data"][0]
        if entry.get("error"):
            sys.exit("scan failed: " + entry["error"])
        processes = len(entry["processes"] or [])
        sockets = sum(len(p.get("connections") or []) for p in entry["processes"] or [])
        print(f"agent binary {os.path.getsize(a.agent) / 1e6:.1f} MB "
              f"(stripped copy {stripped_size(a.agent) / 1e6:.1f} MB); "
              f"host: {processes} processes, {sockets} sockets in the scan")
        agent_ms, tools_ms = [], []
        for r in range(1, a.rounds + 1):
            before = cpu_seconds(agent.pid)
            for _ in range(a.scans):
                http("POST", http_port, f"/api/clusters/{cid}/scan")
            agent_ms.append(1000 * (cpu_seconds(agent.pid) - before) / a.scans)
            before = children_cpu()
            for _ in range(a.scans):
                subprocess.run(["ss", "-tanp"], stdout=subprocess.DEVNULL, check=True)
                subprocess.run(["ps", "-eo", "pid,comm,args,stat,lstart,%cpu,%mem"],
                               stdout=subprocess.DEVNULL, check=True)
            tools_ms.append(1000 * (children_cpu() - before) / a.scans)
            print(f"round {r}: agent {agent_ms[-1]:.2f} ms CPU per scan, "
                  f"ss+ps {tools_ms[-1]:.2f} ms CPU, ratio {agent_ms[-1] / tools_ms[-1]:.2f}")
        ag, tl = sum(agent_ms) / len(agent_ms), sum(tools_ms) / len(tools_ms)
        print(f"mean: agent {ag:.2f} ms, ss+ps {tl:.2f} ms, agent/(ss+ps) {ag / tl:.2f}")
        print(f"agent RSS idle {idle_rss / 1024:.1f} MiB, peak after the scans "
              f"{status_kib(agent.pid, 'VmHWM') / 1024:.1f} MiB")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


def stripped_size(path):
    out = tempfile.mktemp(prefix="morla-agent-stripped.")
    try:
        subprocess.run(["strip", "-o", out, path], check=True)
        return os.path.getsize(out)
    finally:
        if os.path.exists(out):
            os.remove(out)


if __name__ == "__main__":
    main()
