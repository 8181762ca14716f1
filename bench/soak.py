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

SOAK_PARTS picks the kinds of load (default agents,rpc_junk,http_junk,diag,http,swarm; add
db_outage to restart the database every SOAK_OUTAGE_EVERY seconds, default 30), SOAK_OPS the
HTTP workers' operations.

  bench/soak.py <morla-server> <morla-agent> <seconds> <work dir>

Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...)."""
import asyncio, http.client, json, os, random, signal, socket, subprocess, sys, threading, time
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
log:
  level: "info"
""")
env["MORLA_HTTP_MODE"] = "release"
env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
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
def http_junk():
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", http_port), timeout=2)
            s.sendall(random.choice(HTTP_JUNK))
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

def status():
    d = {}
    with open(f"/proc/{srv.pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"): d[k] = v.strip()
    d["fds"] = len(os.listdir(f"/proc/{srv.pid}/fd"))
    return d

# SOAK_PARTS picks the kinds of load (all by default), to tell which one a growth comes from.
parts = set(os.environ.get("SOAK_PARTS", "agents,rpc_junk,http_junk,diag,http,swarm").split(","))
loads = {"agents": agent_churn, "rpc_junk": rpc_junk, "http_junk": http_junk, "diag": diag_writer,
         "swarm": swarm, "db_outage": db_outage}
threads = [threading.Thread(target=t, daemon=True) for k, t in loads.items() if k in parts]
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
    with lock: print(f"{time.time() - start:5.0f}s rss {s['VmRSS']} threads {s['Threads']} fds {s['fds']} http {stats['http']} err {stats['http_err']} agents {len(agents)}", flush=True)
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
