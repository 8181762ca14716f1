#!/usr/bin/env python3
"""Peak memory of morla-server for the diagnosis detail of one large log.

Starts the server named by the first argument (default build-dev/cli/server/morla-server)
on the test MariaDB of MORLA_TEST_MYSQL_*, with a workflow log directory that holds one
log of about SIZE_MB megabytes (records of a few hundred bytes, as the workflow engine
writes them). Then, each in a fresh server process:

  read     one client reads GET /api/diagnosis/:id/detail to its end;
  stalled  CLIENTS clients ask for it and read nothing for HOLD seconds (less than the
           server's send time limit, so none of them is cut off yet).

Prints the server's resident memory before the requests and its peak (VmHWM) after.

  bench/detail_memory.py [server-binary] [SIZE_MB] [CLIENTS] [HOLD]

Not a test: the figures are for reading, nothing is asserted.
"""
import http.client
import os
import socket
import subprocess
import sys
import tempfile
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


def write_log(path, size_mb):
    header = ('{"runtime":"2025-03-14 09:26:53","additional_info":'
              '{"user_query":"why is p99 up?","workflow_id":"big-run"}}\n')
    with open(path, "w") as f:
        f.write(header)
        written = len(header)
        i = 0
        block = []
        while written < size_mb * 1000 * 1000:
            line = ('{"step":%d,"node":"host-%d","event":"tool_call","latency_ms":%d.25,'
                    '"output":"the service returned timeout after retrying \\"mysql\\" '
                    'connection <pool main> \\u8bca\\u65ad","tags":["p99","mysql",null]}\n'
                    % (i, i % 97, i % 1000))
            block.append(line)
            written += len(line)
            i += 1
            if len(block) == 10000:
                f.write("".join(block))
                block = []
        f.write("".join(block))


def start_server(binary, work, db, env, http_port, rpc_port):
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
workflowLogDir: "{os.path.join(work, 'logs')}"
log:
  level: "warn"
""")
    server = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=5)
            c.request("GET", "/api/diagnosis")
            if b"big-run" in c.getresponse().read():
                return server
        except OSError:
            pass
        time.sleep(0.05)
    server.kill()
    raise SystemExit("the server did not come up")


def read_whole(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", "/api/diagnosis/big-run/detail")
    r = c.getresponse()
    n = 0
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        n += len(chunk)
    c.close()
    return r.status, n


def stall(port, clients, hold):
    socks = []
    for _ in range(clients):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /api/diagnosis/big-run/detail HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    time.sleep(hold)
    return socks


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-dev/cli/server/morla-server"
    binary = os.path.abspath(binary)
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    env = dict(os.environ)
    db = "detail_memory_%d" % os.getpid()
    mysql = ["mariadb", "-h", env["MORLA_TEST_MYSQL_HOST"], "-P", env["MORLA_TEST_MYSQL_PORT"],
             "-u", env["MORLA_TEST_MYSQL_USER"], "-p" + env["MORLA_TEST_MYSQL_PASSWORD"]]
    subprocess.run(mysql + ["-e", f"DROP DATABASE IF EXISTS `{db}`; CREATE DATABASE `{db}`"],
                   check=True)
    try:
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "logs"))
            log = os.path.join(work, "logs", "big-run.jsonl")
            write_log(log, size_mb)
            print(f"log: {os.path.getsize(log) / 1e6:.0f} MB")
            for mode in ("read", "stalled"):
                http_port, rpc_port = free_port(), free_port()
                server = start_server(binary, work, db, env, http_port, rpc_port)
                try:
                    before = status_kib(server.pid, "VmRSS")
                    socks = []
                    if mode == "read":
                        status, n = read_whole(http_port)
                        what = f"one client read HTTP {status}, {n / 1e6:.0f} MB"
                    else:
                        socks = stall(http_port, clients, hold)
                        what = f"{clients} clients read nothing for {hold:.0f} s"
                    now = status_kib(server.pid, "VmRSS")
                    peak = status_kib(server.pid, "VmHWM")
                    for s in socks:
                        s.close()
                    print(f"{mode}: {what}; server RSS before {before / 1024:.0f} MiB, "
                          f"at the end {now / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB "
                          f"(+{(peak - before) / 1024:.0f} MiB)")
                finally:
                    server.terminate()
                    server.wait(timeout=60)
    finally:
        subprocess.run(mysql + ["-e", f"DROP DATABASE IF EXISTS `{db}`"], check=False)


if __name__ == "__main__":
    main()
