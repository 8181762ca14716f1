#!/usr/bin/env python3
"""Resident memory of a running morla-server per connected agent, plain or over
mutual TLS: opens COUNT agent connections to PORT, each from a source address of
its own in 127.0.0.0/8 (127.0.0.2 upwards), waits until the server lists them all
in /api/clients, and prints the server's RSS growth per agent. The connections
stay open and idle (the server's os_info call goes unanswered) until the end.

  agent_tls_memory.py --pid PID --port RPC_PORT --http HTTP_PORT --count N \
      [--tls CERT_DIR]

With --tls the agent presents CERT_DIR/agent-127.0.0.2.crt (the server needs
rpc.tls.allowAnyAddress: true) and checks the server against CERT_DIR/ca.crt.
Run it against a fresh server for each mode, alternating plain and TLS.
"""
import argparse
import json
import resource
import socket
import ssl
import sys
import time
import urllib.request


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def registered(http_port):
    with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/api/clients", timeout=30) as r:
        data = json.load(r)["data"]
    return len(data or [])


def source(i):
    a = 2 + i
    return f"127.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--http", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--tls")
    a = p.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ctx = None
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_cert_chain(f"{a.tls}/agent-127.0.0.2.crt", f"{a.tls}/agent-127.0.0.2.key")
        ctx.load_verify_locations(f"{a.tls}/ca.crt")

    time.sleep(1)
    base = rss_kib(a.pid)
    conns = []
    failed = 0
    start = time.time()
    for i in range(a.count):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source(i), 0))
            s.settimeout(30)
            s.connect(("127.0.0.1", a.port))
            if ctx:
                s = ctx.wrap_socket(s)
            conns.append(s)
        except OSError as e:
            failed += 1
            if failed <= 3:
                print(f"connection {i} failed: {e}", file=sys.stderr)
    dialled = time.time() - start
    deadline = time.time() + 120
    n = registered(a.http)
    while n < len(conns) and time.time() < deadline:
        time.sleep(1)
        n = registered(a.http)
    time.sleep(2)
    peak = rss_kib(a.pid)
    mode = "mutual TLS" if a.tls else "plain"
    print(f"{mode}: dialled={len(conns)} failed={failed} registered={n} in {dialled:.1f} s; "
          f"server rss {base} -> {peak} KiB, growth {(peak - base) / max(n, 1):.2f} KiB per agent")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
