#!/usr/bin/env python3
"""Peak memory of morla-server for one big process.scan answer.

Starts the server named by the first argument (default build-dev/cli/server/morla-server)
on the test MariaDB of MORLA_TEST_MYSQL_*, connects one bare agent from 127.0.0.2 that
answers process.scan with a ScanResponse of about SIZE_MB megabytes (processes with
sockets, as a busy host reports them), makes a cluster of that host and asks once, through
POST /api/clusters/:id/scan ("scan") or GET /api/cluster ("topology"). Prints the server's
resident memory before the request and its peak (VmHWM) after it, each mode in a fresh
server process.

  bench/scan_memory.py [server-binary] [SIZE_MB] [scan|topology ...]

Not a test: the figures are for reading, nothing is asserted.
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def scan_answer(size_mb):
    """A result object of about size_mb MB: many processes, each with 20 sockets."""
    procs = []
    total = 0
    pid = 1
    while total < size_mb * 1000 * 1000:
        conns = ",".join(
            '{"fd":%d,"family":2,"type":1,"localaddr":{"ip":"127.0.0.2","port":%d},'
            '"remoteaddr":{"ip":"10.1.%d.%d","port":443},"status":"ESTABLISHED"}'
            % (i, 20000 + i, pid % 250, i) for i in range(20))
        p = ('{"pid":%d,"name":"worker-%d","cmdline":"/usr/bin/worker --id %d --pool main",'
             '"cpu_percent":1.25,"memory_percent":0.5,"status":"S","create_time":1700000000000,'
             '"connections":[%s]}' % (pid, pid, pid, conns))
        procs.append(p)
        total += len(p) + 1
        pid += 1
    return '{"processes":[' + ",".join(procs) + "]}"


def read_frame(f):
    length = None
    while True:
        line = f.readline()
        if not line:
            return None
        if line == b"\r\n":
            break
        if line.startswith(b"Content-Length: "):
            length = int(line[16:].strip())
    return f.read(length)


def agent(port, answer, ready):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    f = s.makefile("rb")
    ready.set()
    while True:
        body = read_frame(f)
        if body is None:
            return
        req = json.loads(body)
        if "id" not in req:
            continue
        if req.get("method") == "process.scan":
            result = answer
        else:
            result = b'{"hostname":"bench","os":"linux","arch":"amd64","cpus":2}'
        out = ('{"id":%d,"result":' % req["id"]).encode() + result + b',"jsonrpc":"2.0"}'
        s.sendall(b"Content-Length: %d\r\n\r\n" % len(out) + out)


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request(method, path, body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    n = 0
    first = b""
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        if not first:
            first = chunk[:200]
        n += len(chunk)
    c.close()
    return r.status, n, first


def run(binary, answer, mode):
    env = {k: v for k, v in os.environ.items()}
    db = "scan_memory_%d" % os.getpid()
    mysql = ["mariadb", "-h", env["MORLA_TEST_MYSQL_HOST"], "-P", env["MORLA_TEST_MYSQL_PORT"],
             "-u", env["MORLA_TEST_MYSQL_USER"], "-p" + env["MORLA_TEST_MYSQL_PASSWORD"]]
    subprocess.run(mysql + ["-e", f"DROP DATABASE IF EXISTS `{db}`; CREATE DATABASE `{db}`"],
                   check=True)
    http_port, rpc_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"""server:
  host: "127.0.0.1"
  port: {http_port}
  rpcPort: {rpc_port}
mysql:
  user: "{env['MORLA_TEST_MYSQL_USER']}"
  password: "{env['MORLA_TEST_MYSQL_PASSWORD']}"
  host: "{env['MORLA_TEST_MYSQL_HOST']}"
  port: {env['MORLA_TEST_MYSQL_PORT']}
  dbname: "{db}"
workflowLogDir: "{work}"
log:
  level: "warn"
""")
        server = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", http_port), 0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            ready = threading.Event()
            threading.Thread(target=agent, args=(rpc_port, answer, ready), daemon=True).start()
            ready.wait()
            for _ in range(200):
                if b"127.0.0.2" in request(http_port, "GET", "/api/clients")[2]:
                    break
                time.sleep(0.05)
            status, _, first = request(http_port, "POST", "/api/clusters",
                                       '{"name":"big","hosts":["127.0.0.2"],"rules":{}}')
            cid = json.loads(first)["data"]["id"]
            before = status_kib(server.pid, "VmRSS")
            path = f"/api/clusters/{cid}/scan" if mode == "scan" else f"/api/cluster?cluster_id={cid}"
            status, n, _ = request(http_port, "POST" if mode == "scan" else "GET", path)
            peak = status_kib(server.pid, "VmHWM")
            print(f"{mode}: answer {len(answer) / 1e6:.0f} MB from the agent, HTTP {status} "
                  f"{n / 1e6:.0f} MB; server RSS before {before / 1024:.0f} MiB, "
                  f"peak {peak / 1024:.0f} MiB (+{(peak - before) / 1024:.0f} MiB)")
        finally:
            server.terminate()
            server.wait()
            subprocess.run(mysql + ["-e", f"DROP DATABASE IF EXISTS `{db}`"])


def main():
    args = sys.argv[1:]
    binary = args.pop(0) if args and not args[0].isdigit() and args[0] not in (
        "scan", "topology") else "build-dev/cli/server/morla-server"
    size = int(args.pop(0)) if args and args[0].isdigit() else 160
    modes = args or ["scan", "topology"]
    answer = scan_answer(size).encode()
    for mode in modes:
        run(os.path.abspath(binary), answer, mode)


if __name__ == "__main__":
    main()
