#!/usr/bin/env python3
"""Mixed-load soak: starts morla-server and keeps every part of it busy at once, with good and
bad input: host agents that come and go (killed with SIGTERM or SIGKILL), garbage and cut
frames on the agent port, malformed and cut HTTP requests, every route of the HTTP interface
(cluster writes and reads, scans and topologies over the live agents, diagnosis reads, proxied
requests with an upstream that answers 404/500, streams events or breaks off midway, static
files with ranges and conditions) and workflow log files created, appended, truncated,
renamed and deleted under the watcher. Every 10 s it prints the server's RSS, threads and open
descriptors; at the end it stops the server with SIGTERM. Exit status 1 when the server died,
did not stop, did not recover from a database restart, or reported a sanitizer error.

Attacks mixed into the load: oversized headers and trailers (in requests and in the workflow
service's replies), SOAK_SLOW_CONNS slowloris connections (default 10,000) that trickle a
request head, bodies trickled or stalled, silent agents and an agent address that floods the
agent port, frames larger than the server's cap, clients that read a long diagnosis detail
slowly, and the log directory removed and created again. A pinger measures GET /ping all the
time, and a ledger worker keeps a record of every write the server acknowledged, checked against
the database at the end. The report gives /ping p50/p99/max, peak RSS and descriptors;
SOAK_MAX_RSS_MIB (default 512) and SOAK_MAX_P99_MS (default 100) make it fail above them.

SOAK_PARTS picks the kinds of load (default agents,rpc_junk,http_junk,diag,http,swarm,
slowloris,trickle,bad_agents,big_frame,slow_detail,dir_recreate,big_headers,ledger; add
db_outage to restart the database every SOAK_OUTAGE_EVERY seconds, default 30), SOAK_OPS the
HTTP workers' operations.

  bench/soak.py <morla-server> <morla-agent> <seconds> <work dir>

Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...)."""
import asyncio, http.client, json, os, random, resource, signal, socket, subprocess, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

if len(sys.argv) != 5:
    sys.exit(__doc__)
server_bin, agent_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
seconds, work = int(sys.argv[3]), os.path.abspath(sys.argv[4])
os.makedirs(work, exist_ok=True)
logs = os.path.join(work, "logs"); os.makedirs(logs, exist_ok=True)

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Up(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def _answer(self):
        if self.path.startswith("/workflows/early"):
            # Refuses an upload before reading it, as servers with a size limit do.
            self.send_response(413); self.send_header("Content-Length", "0")
            self.send_header("Connection", "close"); self.end_headers()
            self.close_connection = True; return
        if self.path.startswith("/workflows/bighead"):
            # A reply head the server must refuse (502) without falling over.
            self.send_response(200); self.send_header("X-Big", "a" * 70000)
            self.send_header("Content-Length", "0"); self.end_headers(); return
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.path.startswith("/workflows/sse"):
            self.send_response(200); self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close"); self.end_headers()
            for i in range(3):
                self.wfile.write(b"data: %d\n\n" % i); self.wfile.flush(); time.sleep(0.01)
            self.close_connection = True; return
        if self.path.startswith("/workflows/cut"):
            self.send_response(200); self.send_header("Content-Length", "100000"); self.end_headers()
            self.wfile.write(b"x" * 1000); self.wfile.flush(); self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR); return
        out = json.dumps({"path": self.path, "len": len(body)}).encode()
        self.send_response(random.choice([200, 200, 200, 404, 500]))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out))); self.end_headers()
        if self.command != "HEAD": self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _answer

class Quiet(ThreadingHTTPServer):
    def handle_error(self, *a): pass
up = Quiet(("127.0.0.1", 0), Up); up.daemon_threads = True
threading.Thread(target=up.serve_forever, daemon=True).start()

http_port, rpc_port = free_port(), free_port()
env = {k: v for k, v in os.environ.items()}
with open(os.path.join(work, "config.yaml"), "w") as f:
    f.write(f"""server:
  host: "127.0.0.1"
  port: {http_port}
  rpcPort: {rpc_port}
mysql:
  user: "{env['MORLA_TEST_MYSQL_USER']}"
  password: "{env['MORLA_TEST_MYSQL_PASSWORD']}"
  host: "127.0.0.1"
  port: {env['MORLA_TEST_MYSQL_PORT']}
  dbname: "{env['MORLA_TEST_MYSQL_DB']}"
agent:
  host: "127.0.0.1"
  port: {up.server_address[1]}
workflowLogDir: "{logs}"
rpc:
  callTimeout: 5
log:
  level: "info"
""")
# The slowloris connections need descriptors of their own.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
env["MORLA_HTTP_MODE"] = "release"
# SOAK_ASAN_OPTIONS adds to the sanitizer's options (quarantine_size_mb=N, say: by
# default freed memory up to 256 MiB is held back to catch late uses, and counts in RSS).
env["ASAN_OPTIONS"] = ":".join(x for x in ["detect_leaks=1:abort_on_error=0",
                                           os.environ.get("SOAK_ASAN_OPTIONS", "")] if x)
srv_err = open(os.path.join(work, "server.err"), "wb")
srv = subprocess.Popen([server_bin], cwd=work, env=env, stdout=srv_err, stderr=srv_err)
for _ in range(600):
    try:
        c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=2); c.request("GET", "/ping")
        if c.getresponse().status == 200: break
    except OSError: time.sleep(0.1)
else:
    print("server did not come up"); sys.exit(1)
print(f"server pid {srv.pid} http {http_port} rpc {rpc_port}", flush=True)

stop = threading.Event()
stats = {"http": 0, "http_err": 0, "codes": {}, "errs": {}}
lock = threading.Lock()
def count(code):
    with lock:
        stats["http"] += 1; stats["codes"][code] = stats["codes"].get(code, 0) + 1

agents = []
def start_agent():
    a = subprocess.Popen([agent_bin, "--host", "127.0.0.1", "--port", str(rpc_port)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agents.append(a)
def agent_churn():
    for _ in range(3): start_agent()
    while not stop.is_set():
        time.sleep(random.uniform(1, 4))
        if agents:
            a = agents.pop(random.randrange(len(agents)))
            a.send_signal(random.choice([signal.SIGTERM, signal.SIGKILL])); a.wait()
        start_agent()

def frame(body: bytes) -> bytes:
    return b"Content-Length: %d\r\n\r\n" % len(body) + body
RPC_JUNK = [
    b"garbage\r\n\r\n", b"Content-Length: 5\r\n\r\n{\"a\"", b"Content-Length: 0\r\n\r\n",
    frame(b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"x":1}}'),
    frame(b'{"jsonrpc":"2.0","id":1,"method":"nope"}'),
    frame(b'{"jsonrpc":"2.0","id":"s","method":"system.heartbeat","params":[1]}'),
    frame(b'{"jsonrpc":"2.0","id":7,"result":{}}'), frame(b'[' * 5000),
    frame(b'{"jsonrpc":"2.0","id":0,"result":{"hostname":"h","os":"linux"}}'),
    b"Content-Length: 4294967296\r\n\r\nabc", frame(b'\xff\xfe\x00'),
]
def rpc_junk():
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", rpc_port), timeout=2)
            for _ in range(random.randint(1, 5)):
                s.sendall(random.choice(RPC_JUNK))
                if random.random() < 0.3: s.sendall(os.urandom(random.randint(1, 300)))
            if random.random() < 0.5:
                s.settimeout(0.2)
                try: s.recv(65536)
                except OSError: pass
            if random.random() < 0.3:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        except OSError: pass
        time.sleep(0.02)

HTTP_JUNK = [
    b"GET / HTTP/1.1\r\nHost: x\r\n" + b"A: " + b"b" * 2_000_000 + b"\r\n\r\n",
    b"GARBAGE\r\n\r\n", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/a%00b HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST /api/clusters HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"name\"",
    b"POST /api/clusters HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /workflows/x HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello",
    b"POST /workflows/up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc",
    b"GET /api/cluster?cluster_id=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
]
BIG = b"a" * 70000
BIG_HEADERS = [
    b"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: " + BIG + b"\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost: x\r\n" + BIG + b": 1\r\n\r\n",
    b"POST /api/clusters HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"2\r\n{}\r\n0\r\nX-T: " + BIG + b"\r\n\r\n",
    b"POST /workflows/t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"2\r\n{}\r\n0\r\nX-T: " + BIG + b"\r\n\r\n",
    b"POST /workflows/s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
    b"GET /api/clients HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /workflows/../api/clients HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /workflows/bighead HTTP/1.1\r\nHost: x\r\n\r\n",
]
def http_junk():
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", http_port), timeout=2)
            s.sendall(random.choice(HTTP_JUNK + BIG_HEADERS if "big_headers" in parts else HTTP_JUNK))
            if random.random() < 0.3: s.sendall(os.urandom(random.randint(1, 2000)))
            s.settimeout(0.3)
            try: s.recv(65536)
            except OSError: pass
            s.close()
        except OSError: pass
        time.sleep(0.02)

ids = []
def req(c, method, path, body=None, headers=None):
    h = dict(headers or {})
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=h)
    r = c.getresponse(); out = r.read(); count(r.status)
    return r.status, out

# SOAK_OPS narrows the HTTP workers to some of their operations (numbers 0-16 below).
ops = [int(x) for x in os.environ.get("SOAK_OPS", ",".join(map(str, range(17)))).split(",")]

def http_worker(seed):
    rnd = random.Random(seed)
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
    op = None
    while not stop.is_set():
        try:
            prev, op = op, rnd.choice(ops)
            cid = rnd.choice(ids) if ids and rnd.random() < 0.9 else rnd.randint(-5, 10**10)
            if op == 0:
                st, out = req(c, "POST", "/api/clusters", {"name": f"c{rnd.getrandbits(40)}",
                    "hosts": rnd.choice([["127.0.0.1"], ["127.0.0.1", "127.0.0.2"], [], None]),
                    "rules": {"pids": [1, os.getpid()], "cmd_line_rules": [{"process_name": "morla-agent"}, {"process_name": "python3", "arg_keyword": "soak"}]}})
                if st == 200:
                    try: ids.append(json.loads(out)["data"]["id"])
                    except Exception: pass
            elif op == 1: req(c, "GET", f"/api/clusters?page={rnd.randint(-2, 5)}&per_page={rnd.randint(0, 200)}")
            elif op == 2: req(c, "GET", f"/api/clusters/{cid}")
            elif op == 3: req(c, "PUT", f"/api/clusters/{cid}", rnd.choice([{"name": f"u{rnd.getrandbits(30)}"}, {"hosts": None}, {"rules": {}}, b"{bad", b""]))
            elif op == 4 and rnd.random() < 0.3: req(c, "DELETE", f"/api/clusters/{cid}")
            elif op == 5: req(c, "POST", f"/api/clusters/{cid}/scan")
            elif op == 6: req(c, "GET", f"/api/cluster?cluster_id={cid}")
            elif op == 7: req(c, "GET", "/api/diagnosis")
            elif op == 8: req(c, "GET", f"/api/diagnosis/u{rnd.randrange(50)}/detail")
            elif op == 9: req(c, rnd.choice(["GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"]), f"/workflows/p{rnd.randrange(9)}?q=1", os.urandom(rnd.randint(0, 100000)) if rnd.random() < 0.3 else None)
            elif op == 10: req(c, "GET", "/workflows/sse")
            elif op == 11: req(c, "GET", "/workflows/cut")
            elif op == 12: req(c, "GET", rnd.choice(["/", "/assets/", "/assets/index.html", "/nope", "/api/nope", "/api/clusters/", "/assets/../x"]), headers=rnd.choice([{}, {"Range": "bytes=0-10,20-30"}, {"If-None-Match": "*"}, {"Accept-Encoding": "gzip"}]))
            elif op == 13: req(c, "GET", "/api/clients")
            elif op == 14: req(c, "POST", "/api/clusters", rnd.choice([b"", b"null", b"[]", b'{"name":""}', b'{"name":1}', b'{"name":"\xff\xfe"}', b'{"name":"a","hosts":"x"}']))
            elif op == 16: req(c, "POST", "/workflows/early", os.urandom(rnd.randint(1, 300000)))
            else: req(c, "GET", "/ping")
        except (OSError, http.client.HTTPException) as e:
            with lock:
                stats["http_err"] += 1; k = f"op{op} {type(e).__name__}" + ("" if isinstance(e, http.client.IncompleteRead) else f" (after op{prev})"); stats["errs"][k] = stats["errs"].get(k, 0) + 1
            c.close(); c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)

def diag_writer():
    rnd = random.Random(7); n = 0
    while not stop.is_set():
        n += 1
        name = os.path.join(logs, f"run{rnd.randrange(60)}.jsonl")
        op = rnd.randrange(8)
        try:
            if op <= 2:
                with open(name, "a") as f:
                    if f.tell() == 0:
                        f.write(json.dumps({"runtime": "t", "additional_info": {"user_query": "q", "workflow_id": f"u{rnd.randrange(50)}"}}) + "\n")
                    for _ in range(rnd.randint(1, 20)):
                        f.write(json.dumps({"step": n, "v": rnd.random(), "s": "x" * rnd.randint(0, 500)}) + "\n")
            elif op == 3 and os.path.exists(name): os.unlink(name)
            elif op == 4 and os.path.exists(name): os.rename(name, os.path.join(logs, f"run{rnd.randrange(60)}.jsonl"))
            elif op == 5:
                with open(name, "w") as f: f.write(rnd.choice(["", "{", "[]", "x" * 70000, '{"additional_info":{"workflow_id":"u1"}}']))
            elif op == 6:
                os.makedirs(os.path.join(logs, f"sub{rnd.randrange(3)}.jsonl"), exist_ok=True)
            else:
                with open(name, "ab") as f: f.write(os.urandom(rnd.randint(1, 3000)))
        except OSError: pass
        time.sleep(0.005)


# A swarm of scripted agents on 127.0.0.10-49 that answer scans late, with errors, with
# garbage, or by hanging up in the middle of a call, and dial again a moment later.
SWARM = [f"127.0.0.{10 + i}" for i in range(40)]

def swarm_scan(host, rnd):
    procs = []
    for p in range(rnd.randint(0, 8)):
        conns = []
        for c in range(rnd.randint(0, 4)):
            conns.append({"fd": c + 3, "family": 2, "type": 1,
                          "localaddr": {"ip": host, "port": 8000 + c},
                          "remoteaddr": {"ip": rnd.choice(SWARM + ["", "10.9.9.9"]), "port": 8000 + rnd.randrange(4)},
                          "status": rnd.choice(["ESTABLISHED", "ESTABLISHED", "LISTEN", "TIME_WAIT"])})
        procs.append({"pid": 100 + p, "name": rnd.choice(["nginx", "a" * 30, "db", "\u00e9t\u00e9"]),
                      "cmdline": "x", "cpu_percent": rnd.random(), "memory_percent": 1.5,
                      "status": "S", "create_time": 1700000000000, "connections": conns or rnd.choice([None, []]),
                      "extra": {"unknown": [1, 2]}})
    return {"processes": procs if procs or rnd.random() < 0.5 else None}

async def swarm_agent(host, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", rpc_port, local_addr=(host, 0))
        except OSError:
            await asyncio.sleep(0.5); continue
        try:
            while not stop.is_set():
                head = await r.readuntil(b"\r\n\r\n")
                n = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                msg = json.loads(await r.readexactly(n))
                if "id" not in msg: continue
                await asyncio.sleep(rnd.choice([0, 0, 0.001, 0.02, 0.2]))
                roll = rnd.random()
                if roll < 0.05:
                    break  # hang up with the call unanswered
                if roll < 0.08:
                    w.write(b"Content-Length: 7\r\n\r\n{broken"); break
                if roll < 0.15:
                    out = {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32000, "message": "scan failed"}}
                elif msg.get("method") == "process.scan":
                    out = {"jsonrpc": "2.0", "id": msg["id"], "result": swarm_scan(host, rnd)}
                else:
                    out = {"jsonrpc": "2.0", "id": msg["id"], "result": {"hostname": host, "os": "linux", "arch": "amd64", "cpus": 2}}
                body = json.dumps(out).encode()
                w.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
                await w.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
            pass
        w.close()
        await asyncio.sleep(rnd.uniform(0.05, 1.0))

def swarm():
    async def all_agents():
        await asyncio.gather(*(swarm_agent(h, i) for i, h in enumerate(SWARM)))
    asyncio.run(all_agents())

def swarm_user(seed):
    """Cluster of the swarm's hosts (and two without agents), scanned and drawn over and over."""
    rnd = random.Random(seed)
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
    st, out = req(c, "POST", "/api/clusters", {"name": f"swarm{seed}-{os.getpid()}-{time.time_ns()}",
                  "hosts": SWARM + ["127.0.0.250", SWARM[0]], "rules": {"cmd_line_rules": [{"process_name": "x"}]}})
    if st != 200:
        print(f"swarm cluster not created: {st} {out[:200]!r}", flush=True); return
    cid = json.loads(out)["data"]["id"]
    while not stop.is_set():
        try:
            req(c, "GET", f"/api/cluster?cluster_id={cid}")
            req(c, "POST", f"/api/clusters/{cid}/scan")
        except (OSError, http.client.HTTPException):
            with lock: stats["http_err"] += 1
            c.close(); c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)


# Optional (SOAK_PARTS=...,db_outage): stops the database for a few seconds every 30 s and
# starts it again, with scripts/mariadb.sh on the MORLA_TEST_MYSQL_DIR of the environment.
# After each restart the server must answer a list with 200 again within 10 s.
MARIADB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "mariadb.sh")

def db_outage():
    d, port = os.environ["MORLA_TEST_MYSQL_DIR"], os.environ["MORLA_TEST_MYSQL_PORT"]
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
    while not stop.wait(float(os.environ.get("SOAK_OUTAGE_EVERY", "30"))):
        subprocess.run([MARIADB_SH, "stop", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(1, 5))
        subprocess.run([MARIADB_SH, "start", d, port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                c.request("GET", "/api/clusters?page=1&per_page=1"); r = c.getresponse(); r.read()
                if r.status == 200: break
            except (OSError, http.client.HTTPException):
                c.close(); c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
            time.sleep(0.1)
        else:
            print("NOT RECOVERED after a database restart", flush=True)
            with lock: stats["unrecovered"] = stats.get("unrecovered", 0) + 1
        with lock: stats["outages"] = stats.get("outages", 0) + 1


# ---- Attacks on the limits ----

SLOW_CONNS = int(os.environ.get("SOAK_SLOW_CONNS", "10000"))

async def slow_conn(rnd):
    """Sends a request head one header line at a time, far apart, as long as it is let."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", http_port)
        except OSError:
            await asyncio.sleep(rnd.uniform(0.5, 2)); continue
        try:
            w.write(b"GET /ping HTTP/1.1\r\nHost: x\r\n"); await w.drain()
            while not stop.is_set():
                await asyncio.sleep(rnd.uniform(5, 15))
                w.write(b"X-%d: %d\r\n" % (rnd.getrandbits(16), rnd.getrandbits(16))); await w.drain()
                if r.at_eof(): break
        except (OSError, ConnectionError):
            pass
        with lock: stats["slow_closed"] = stats.get("slow_closed", 0) + 1
        w.close()
        await asyncio.sleep(rnd.uniform(0.1, 1))

def slowloris():
    async def all_conns():
        rnd = random.Random(11)
        tasks = []
        for i in range(SLOW_CONNS):
            tasks.append(asyncio.ensure_future(slow_conn(random.Random(i))))
            if i % 200 == 199: await asyncio.sleep(0.1)  # ramp up
        while not stop.is_set(): await asyncio.sleep(0.5)
        for t in tasks: t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    asyncio.run(all_conns())

def trickle():
    """Bodies that come a few bytes at a time, or stop halfway, to an API and to the proxy."""
    rnd = random.Random(5)
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", http_port), timeout=5)
            path = rnd.choice(["/api/clusters", "/workflows/up"])
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n" % path.encode())
            for _ in range(rnd.randint(1, 20)):
                if stop.is_set(): break
                s.sendall(b"x" * rnd.randint(1, 100)); time.sleep(rnd.uniform(0.1, 2))
            s.close()
        except OSError: pass

def bad_agents():
    """Silent agents on 127.0.0.60-69 (read calls, never answer) and one address that floods."""
    async def silent(host):
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", rpc_port, local_addr=(host, 0))
                while not stop.is_set() and await r.read(65536): pass
                w.close()
            except OSError: pass
            await asyncio.sleep(1)
    async def flood():
        while not stop.is_set():
            conns = []
            for _ in range(200):
                try: conns.append(await asyncio.open_connection("127.0.0.1", rpc_port, local_addr=("127.0.0.70", 0)))
                except OSError: break
            await asyncio.sleep(3)
            for _, w in conns: w.close()
            await asyncio.sleep(1)
    async def all_of_them():
        await asyncio.gather(flood(), *(silent(f"127.0.0.{60 + i}") for i in range(10)))
    asyncio.run(all_of_them())

def silent_user():
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=120)
    st, out = req(c, "POST", "/api/clusters", {"name": f"silent-{os.getpid()}-{time.time_ns()}",
                  "hosts": [f"127.0.0.{60 + i}" for i in range(10)] + ["127.0.0.1"]})
    if st != 200: return
    cid = json.loads(out)["data"]["id"]
    while not stop.is_set():
        try:
            if random.random() < 0.5:
                req(c, "POST", f"/api/clusters/{cid}/scan")
            else:
                # A client that gives up before the agents' time limit.
                s = socket.create_connection(("127.0.0.1", http_port), timeout=5)
                s.sendall(b"GET /api/cluster?cluster_id=%d HTTP/1.1\r\nHost: x\r\n\r\n" % cid)
                time.sleep(random.uniform(0.1, 2)); s.close()
        except (OSError, http.client.HTTPException):
            c.close(); c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=120)

def big_frame():
    """Frames above the server's cap: the connection must end at once, nothing is buffered."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", rpc_port), timeout=5)
            s.sendall(b"Content-Length: 300000000\r\n\r\n")
            chunk = b"x" * 65536
            for _ in range(160):
                s.sendall(chunk)
            s.close()
        except OSError: pass
        time.sleep(0.5)

BIG_LOG = os.path.join(logs, "big-run.jsonl")
def write_big_log():
    tmp = BIG_LOG + ".tmp"
    with open(tmp, "w") as f:
        f.write(json.dumps({"runtime": "t", "additional_info": {"user_query": "q", "workflow_id": "bigrun"}}) + "\n")
        line = json.dumps({"step": 1, "s": "y" * 900}) + "\n"
        f.write(line * 20000)
    os.rename(tmp, BIG_LOG)

def slow_detail():
    """Clients that ask for a 20 MB run's detail and read it a little at a time."""
    while not stop.is_set():
        try:
            if not os.path.exists(BIG_LOG): write_big_log()
            s = socket.create_connection(("127.0.0.1", http_port), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /api/diagnosis/bigrun/detail HTTP/1.1\r\nHost: x\r\n\r\n")
            for _ in range(random.randint(10, 60)):
                if stop.is_set() or not s.recv(4096): break
                time.sleep(0.2)
            s.close()
        except OSError: pass

def dir_recreate():
    """Removes the log directory and creates it again now and then."""
    while not stop.wait(random.uniform(20, 40)):
        try:
            subprocess.run(["rm", "-rf", logs]); time.sleep(random.uniform(0.1, 2)); os.makedirs(logs, exist_ok=True)
            with lock: stats["dir_recreated"] = stats.get("dir_recreated", 0) + 1
        except OSError: pass

ping_ms = []
# The pinger is a process of its own: in this one, the load's threads would
# hold the interpreter lock and add their time to the figures.
PINGER = r"""
import http.client, sys, time
port = int(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
while True:
    time.sleep(0.05)
    t = time.perf_counter()
    try:
        c.request("GET", "/ping"); r = c.getresponse(); r.read()
        ok = r.status == 200
    except (OSError, http.client.HTTPException):
        ok = False; c.close(); c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    ms = (time.perf_counter() - t) * 1000
    print(ms if ok else 30000.0, flush=True)
"""
def pinger():
    p = subprocess.Popen([sys.executable, "-c", PINGER, str(http_port)], stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if stop.is_set(): break
        with lock:
            ping_ms.append(float(line))
    p.kill()

ledger = {}  # cluster id -> the names it may have: the acknowledged one, or one whose answer was lost
def ledger_worker():
    rnd = random.Random(99)
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
    while not stop.is_set():
        cid = None; name = f"ledger-{os.getpid()}-{rnd.getrandbits(48)}"
        try:
            if not ledger or rnd.random() < 0.3:
                st, out = req(c, "POST", "/api/clusters", {"name": name, "hosts": ["127.0.0.1"]})
                if st == 200: ledger[json.loads(out)["data"]["id"]] = {name}
            else:
                cid = rnd.choice(list(ledger))
                st, _ = req(c, "PUT", f"/api/clusters/{cid}", {"name": name})
                if st == 200: ledger[cid] = {name}
        except (OSError, http.client.HTTPException):
            if cid is not None: ledger[cid].add(name)  # the answer was lost, not the write
            c.close(); c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
        time.sleep(0.05)

def check_ledger():
    """Every acknowledged write must be in the database, read straight from MariaDB."""
    if not ledger: return 0
    e = os.environ
    out = subprocess.run(["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{e['MORLA_TEST_MYSQL_PORT']}",
                          f"-u{e['MORLA_TEST_MYSQL_USER']}", f"-p{e['MORLA_TEST_MYSQL_PASSWORD']}",
                          e["MORLA_TEST_MYSQL_DB"], "-N", "-e",
                          "SELECT id, name FROM clusters WHERE name LIKE 'ledger-%'"],
                         capture_output=True, text=True).stdout
    have = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    lost = [cid for cid, names in ledger.items() if have.get(str(cid)) not in names]
    print(f"ledger: {len(ledger)} clusters acknowledged, {len(lost)} lost or stale", flush=True)
    return len(lost)

def status():
    d = {}
    with open(f"/proc/{srv.pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"): d[k] = v.strip()
    d["fds"] = len(os.listdir(f"/proc/{srv.pid}/fd"))
    return d

# SOAK_PARTS picks the kinds of load (all by default), to tell which one a growth comes from.
parts = set(os.environ.get("SOAK_PARTS", "agents,rpc_junk,http_junk,diag,http,swarm,slowloris,"
                           "trickle,bad_agents,big_frame,slow_detail,dir_recreate,big_headers,"
                           "ledger").split(","))
loads = {"agents": agent_churn, "rpc_junk": rpc_junk, "http_junk": http_junk, "diag": diag_writer,
         "swarm": swarm, "db_outage": db_outage, "slowloris": slowloris, "trickle": trickle,
         "bad_agents": bad_agents, "big_frame": big_frame, "slow_detail": slow_detail,
         "dir_recreate": dir_recreate, "ledger": ledger_worker}
threads = [threading.Thread(target=t, daemon=True) for k, t in loads.items() if k in parts]
threads.append(threading.Thread(target=pinger, daemon=True))
if "bad_agents" in parts:
    threads += [threading.Thread(target=silent_user, daemon=True) for _ in range(2)]
if "http" in parts:
    threads += [threading.Thread(target=http_worker, args=(i,), daemon=True) for i in range(6)]
if "swarm" in parts:
    threads += [threading.Thread(target=swarm_user, args=(i,), daemon=True) for i in range(3)]
for t in threads: t.start()
start = time.time()
samples = []
failed = False
while time.time() - start < seconds:
    time.sleep(10)
    if srv.poll() is not None:
        print(f"SERVER EXITED {srv.returncode} after {time.time() - start:.0f}s"); failed = True; break
    s = status()
    samples.append(s)
    with lock:
        recent = sorted(ping_ms[-200:]) or [0.0]
        print(f"{time.time() - start:5.0f}s rss {s['VmRSS']} threads {s['Threads']} fds {s['fds']} http {stats['http']} err {stats['http_err']} agents {len(agents)} ping p99 {recent[int(len(recent) * 0.99) - 1 if len(recent) > 1 else 0]:.1f} ms", flush=True)
stop.set()
time.sleep(2)
for a in agents: a.kill()
if srv.poll() is None:
    srv.send_signal(signal.SIGTERM)
    try: srv.wait(60)
    except subprocess.TimeoutExpired: print("SERVER DID NOT STOP"); srv.kill(); failed = True
srv_err.close()
print("exit", srv.returncode, "codes", sorted(stats["codes"].items()), "client errors", sorted(stats["errs"].items()))
if samples:
    rss = [int(x["VmRSS"].split()[0]) // 1024 for x in samples]; fds = [x["fds"] for x in samples]
    print(f"RSS MiB first {rss[0]} last {rss[-1]} max {max(rss)}; fds {min(fds)}..{max(fds)}")
    if max(rss) > int(os.environ.get("SOAK_MAX_RSS_MIB", "512")):
        print("RSS ABOVE THE LIMIT"); failed = True
if ping_ms:
    p = sorted(ping_ms)
    p99 = p[min(len(p) - 1, int(len(p) * 0.99))]
    print(f"/ping {len(p)} samples: p50 {p[len(p) // 2]:.1f} ms p99 {p99:.1f} ms max {p[-1]:.1f} ms")
    if p99 > float(os.environ.get("SOAK_MAX_P99_MS", "100")):
        print("PING P99 ABOVE THE LIMIT"); failed = True
print("attacks:", {k: v for k, v in stats.items() if k in ("slow_closed", "dir_recreated")})
if "ledger" in parts and check_ledger(): failed = True
with open(os.path.join(work, "server.err"), "rb") as f:
    text = f.read()
for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:"):
    if marker in text:
        print("sanitizer report:", marker.decode()); failed = True
if "outages" in stats:
    print(f"database restarts {stats['outages']}, not recovered {stats.get('unrecovered', 0)}")
if stats.get("unrecovered"): failed = True
if srv.returncode != 0: failed = True
sys.exit(1 if failed else 0)
