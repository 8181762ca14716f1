// Load program for the agent link: the registry's listener under many agents, and
// process.scan round trips against a plain Asio echo of the same frames.
//
//   agent_link_load server --port P [--threads T]
//       runs the agent registry and listener; prints one stats line per second
//       (registered agents, resident memory, CPU time) until killed.
//   agent_link_load agents --port P --count N --seconds S [--threads T]
//       dials N scripted agents from 127.0.0.2 upwards (250 per address); each
//       answers system.os_info and calls system.heartbeat once a second for S
//       seconds; prints how many stayed connected and how many heartbeats failed.
//   agent_link_load scan [--seconds S] [--threads T]
//       in one process: the registry plus scripted agents answering process.scan
//       with a ~10 KB result; 64 callers on one connection, then one caller on
//       each of 100 connections; then the same frames through a bare Asio echo.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "cli/server/service/agents/registry.h"
#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/logger/logger.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/encode.h"
#include "pkg/rpc/frame.h"
#include "tests/agent/test_agent.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace morla;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Args {
  std::string mode;
  int port = 0;
  int count = 0;
  int seconds = 10;
  int threads = 2;
};

Args Parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--port") a.port = v;
    if (k == "--count") a.count = v;
    if (k == "--seconds") a.seconds = v;
    if (k == "--threads") a.threads = v;
  }
  return a;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void RaiseFiles() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
}

std::vector<std::thread> Pool(asio::io_context& ioc, int n) {
  std::vector<std::thread> t;
  for (int i = 0; i < n; ++i) t.emplace_back([&ioc] { ioc.run(); });
  return t;
}

// Logs go to /dev/null: the program measures the link, not the terminal.
void QuietLogger() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::Init({"info", fd});
}

int RunServer(const Args& a) {
  RaiseFiles();
  QuietLogger();
  asio::io_context ioc(a.threads);
  auto work = asio::make_work_guard(ioc);
  agents::Registry mgr;
  if (Error err = mgr.StartTCPServer(ioc.get_executor(), a.port)) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  auto pool = Pool(ioc, a.threads);
  auto start = Clock::now();
  for (;;) {
    auto hosts = mgr.GetConnectedHosts();
    std::printf("t=%.0f agents=%zu rss_kib=%ld cpu_s=%.2f\n",
                std::chrono::duration<double>(Clock::now() - start).count(),
                hosts ? hosts->size() : 0, RssKiB(), CpuSeconds());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

struct AgentStats {
  std::atomic<long> dialled{0}, dial_failed{0}, beats_ok{0}, beats_failed{0}, dropped{0},
      finished{0};
};

// One agent: dials, then calls system.heartbeat once a second until `end`.
awaitable<void> RunAgent(std::string source, tcp::endpoint server, int seconds,
                         std::shared_ptr<AgentStats> stats) {
  auto dialled = co_await test::TestAgent::Dial(source, server);
  if (dialled.err) {
    stats->dial_failed++;
    co_return;
  }
  stats->dialled++;
  auto agent = dialled.value;
  // Every agent stays for the whole period, counted from its own connection.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Spread the heartbeats over the second.
  timer.expires_after(std::chrono::milliseconds(std::rand() % 1000));
  co_await timer.async_wait(kTuple);
  std::int64_t n = 0;
  while (Clock::now() < end) {
    protocol::HeartbeatRequest hb{++n, source, 1};  // never braced inside a co_await
    Error err = co_await agent->Heartbeat(std::move(hb), true);
    if (err) {
      stats->beats_failed++;
      if (agent->Ended()) break;
    } else {
      stats->beats_ok++;
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kTuple);
  }
  if (agent->Ended()) stats->dropped++;
  agent->Close();
  stats->finished++;
}

int RunAgents(const Args& a) {
  RaiseFiles();
  QuietLogger();
  asio::io_context ioc(a.threads);
  auto work = asio::make_work_guard(ioc);
  auto pool = Pool(ioc, a.threads);
  auto stats = std::make_shared<AgentStats>();
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(a.port));
  for (int i = 0; i < a.count; ++i) {
    int host = 2 + i / 250;
    std::string source = "127.0.0." + std::to_string(host % 256);
    if (host >= 256) source = "127.0.1." + std::to_string(host - 254);
    asio::co_spawn(ioc, RunAgent(source, server, a.seconds, stats), asio::detached);
    // About 1,000 new connections a second: a burst of thousands in one instant
    // overflows any listen backlog and only measures SYN retransmission.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(a.seconds);
  // Until the last agent has had its full period.
  while (Clock::now() < end + std::chrono::seconds(3) ||
         stats->dialled.load() + stats->dial_failed.load() < a.count ||
         stats->finished.load() < stats->dialled.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("t=%.0f dialled=%ld dial_failed=%ld beats_ok=%ld beats_failed=%ld cpu_s=%.2f\n",
                std::chrono::duration<double>(Clock::now() - start).count(), stats->dialled.load(),
                stats->dial_failed.load(), stats->beats_ok.load(), stats->beats_failed.load(),
                CpuSeconds());
    std::fflush(stdout);
  }
  std::printf(
      "done agents=%d dialled=%ld dial_failed=%ld dropped=%ld beats_ok=%ld beats_failed=%ld\n",
      a.count, stats->dialled.load(), stats->dial_failed.load(), stats->dropped.load(),
      stats->beats_ok.load(), stats->beats_failed.load());
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- process.scan round trips ----

// Time of the caller's decode of one answer into its records, on this thread while the
// others are idle: the share of each round trip that the echo does not have.
double DecodeMicros(const std::string& answer_json) {
  constexpr int kRounds = 5000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    protocol::ScanResponse r;
    if (Error err = json::DecodeFirstStreaming(answer_json, r)) {
      std::fprintf(stderr, "decode: %s\n", err.Text().c_str());
      std::_Exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

protocol::ScanResponse TenKilobyteScan() {
  protocol::ScanResponse r;
  r.Processes.emplace();
  for (int i = 0; r.Processes->size() < 22; ++i) {
    protocol::ProcessInfo p;
    p.PID = 1000 + i;
    p.Name = "worker-" + std::to_string(i);
    p.Cmdline = "/usr/bin/worker --config /etc/worker/worker.yaml --id " + std::to_string(i);
    p.CPUPercent = 1.25 * i;
    p.MemoryPercent = 0.5f * static_cast<float>(i);
    p.Status = "S";
    p.CreateTime = 1700000000000 + i;
    p.Connections.emplace();
    for (int c = 0; c < 2; ++c) {
      protocol::ConnectionInfo ci;
      ci.FD = 3 + c;
      ci.Family = 2;
      ci.Type = 1;
      ci.Laddr = {"10.0.0.1", static_cast<std::uint32_t>(8000 + c)};
      ci.Raddr = {"10.0.0.2", static_cast<std::uint32_t>(40000 + i)};
      ci.Status = "ESTABLISHED";
      p.Connections->push_back(ci);
    }
    r.Processes->push_back(p);
  }
  return r;
}

awaitable<void> ScanCaller(std::shared_ptr<agents::Agent> c, Clock::time_point end,
                           std::shared_ptr<std::atomic<long>> calls,
                           std::shared_ptr<std::atomic<long>> failures) {
  protocol::ScanRule rule;
  rule.PIDs = {1234};
  while (Clock::now() < end) {
    auto r = co_await c->ScanProcess(rule);
    if (r.err) {
      (*failures)++;
      co_return;
    }
    (*calls)++;
  }
}

// Runs `callers` callers spread over the clients for `seconds`; calls per second.
double ScanRun(asio::io_context& ioc, const std::vector<std::shared_ptr<agents::Agent>>& clients,
               int callers, int seconds, long* failed) {
  auto calls = std::make_shared<std::atomic<long>>(0);
  auto failures = std::make_shared<std::atomic<long>>(0);
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::future<void>> done;
  for (int i = 0; i < callers; ++i) {
    done.push_back(asio::co_spawn(
        ioc, ScanCaller(clients[i % clients.size()], end, calls, failures), asio::use_future));
  }
  for (auto& f : done) f.wait();
  *failed = failures->load();
  return calls->load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare echo: reads Content-Length frames and answers each with a fixed frame.
awaitable<std::string> ReadFrameBody(tcp::socket& s, asio::streambuf& buf) {
  auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", kTuple);
  if (ec) co_return std::string();
  std::string header(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  buf.consume(n);
  std::size_t len = std::strtoul(header.c_str() + std::strlen("Content-Length: "), nullptr, 10);
  if (buf.size() < len) {
    auto [ec2, m] =
        co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), kTuple);
    if (ec2) co_return std::string();
  }
  std::string body(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + len);
  buf.consume(len);
  co_return body;
}

awaitable<void> EchoSession(tcp::socket s, std::shared_ptr<const std::string> reply) {
  asio::streambuf buf;
  for (;;) {
    std::string body = co_await ReadFrameBody(s, buf);
    if (body.empty()) co_return;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(*reply), kTuple);
    if (ec) co_return;
  }
}

awaitable<void> EchoAccept(std::shared_ptr<tcp::acceptor> acc,
                           std::shared_ptr<const std::string> reply) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kTuple);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acc->get_executor(), EchoSession(std::move(s), reply), asio::detached);
  }
}

// One echo connection with `depth` requests in flight: a writer keeps the
// window full, a reader counts the answers.
struct EchoConn {
  std::unique_ptr<tcp::socket> sock;
  std::atomic<long> answered{0};
};

awaitable<void> EchoWriter(EchoConn* c, std::shared_ptr<const std::string> call, int depth,
                           Clock::time_point end) {
  long sent = 0;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  while (Clock::now() < end) {
    if (sent - c->answered.load() >= depth) {
      idle.expires_after(std::chrono::microseconds(20));
      co_await idle.async_wait(kTuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(*c->sock, asio::buffer(*call), kTuple);
    if (ec) co_return;
    ++sent;
  }
  // Once every answer is in, end the stream: the echo closes and the reader stops.
  while (c->answered.load() < sent) {
    idle.expires_after(std::chrono::microseconds(100));
    co_await idle.async_wait(kTuple);
  }
  boost::system::error_code ec;
  c->sock->shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> EchoReader(EchoConn* c) {
  asio::streambuf buf;
  for (;;) {
    std::string body = co_await ReadFrameBody(*c->sock, buf);
    if (body.empty()) co_return;
    c->answered++;
  }
}

double EchoRun(asio::io_context& ioc, tcp::endpoint ep, int connections, int depth, int seconds,
               std::shared_ptr<const std::string> call) {
  std::vector<std::unique_ptr<EchoConn>> conns;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<EchoConn>();
    // One strand per connection: its writer and reader never run at once.
    c->sock = std::make_unique<tcp::socket>(asio::make_strand(ioc));
    c->sock->connect(ep);
    c->sock->set_option(tcp::no_delay(true));
    conns.push_back(std::move(c));
  }
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::future<void>> done;
  for (auto& c : conns) {
    auto strand = c->sock->get_executor();
    done.push_back(asio::co_spawn(strand, EchoWriter(c.get(), call, depth, end), asio::use_future));
    done.push_back(asio::co_spawn(strand, EchoReader(c.get()), asio::use_future));
  }
  for (auto& f : done) f.wait();
  long total = 0;
  for (auto& c : conns) total += c->answered.load();
  for (auto& c : conns) {
    boost::system::error_code ec;
    c->sock->close(ec);
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// The agent side of the scan runs, as bare as the echo: it reads each call frame with
// Asio, takes the id out of the body and writes a prepared answer around it, so that
// the run measures the server's side of the link, not a second RpcConnection.
struct BareAnswer {
  std::string before_id;  // body up to the id
  std::string after_id;   // body after the id
};

BareAnswer SplitAroundId(const std::string& body_with_id_12345) {
  const std::size_t at = body_with_id_12345.find("12345");
  return {body_with_id_12345.substr(0, at), body_with_id_12345.substr(at + 5)};
}

awaitable<void> BareAgent(std::shared_ptr<tcp::socket> s, std::shared_ptr<const BareAnswer> scan,
                          std::shared_ptr<const BareAnswer> os_info) {
  asio::streambuf buf;
  std::string head;
  for (;;) {
    std::string body = co_await ReadFrameBody(*s, buf);
    if (body.empty()) co_return;
    const std::size_t id_at = body.find("\"id\":");
    if (id_at == std::string::npos) continue;  // a notification
    const char* id_begin = body.c_str() + id_at + 5;
    const char* id_end = id_begin;
    while (*id_end >= '0' && *id_end <= '9') ++id_end;
    const std::string_view id(id_begin, static_cast<std::size_t>(id_end - id_begin));
    const BareAnswer& a = body.find("\"process.scan\"") != std::string::npos ? *scan : *os_info;
    head = "Content-Length: " + std::to_string(a.before_id.size() + id.size() + a.after_id.size()) +
           "\r\n\r\n";
    std::array<asio::const_buffer, 4> parts{asio::buffer(head), asio::buffer(a.before_id),
                                            asio::buffer(id.data(), id.size()),
                                            asio::buffer(a.after_id)};
    auto [ec, n] = co_await asio::async_write(*s, parts, kTuple);
    if (ec) co_return;
  }
}

int RunScan(const Args& a) {
  QuietLogger();
  asio::io_context ioc(a.threads);
  auto work = asio::make_work_guard(ioc);
  auto pool = Pool(ioc, a.threads);
  agents::Registry mgr;
  if (Error err = mgr.StartTCPServer(ioc.get_executor(), 0)) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), mgr.ListenPort());
  protocol::ScanResponse answer = TenKilobyteScan();
  std::string answer_json = json::Encode(answer);
  auto scan_answer = std::make_shared<const BareAnswer>(
      SplitAroundId(rpc::EncodeSuccess(rpc::RpcId::Number(12345), answer_json)));
  protocol::OSInfoResponse os;
  os.Hostname = "bench";
  os.OS = "linux";
  os.Arch = "amd64";
  os.CPUs = 2;
  auto os_answer = std::make_shared<const BareAnswer>(
      SplitAroundId(rpc::EncodeSuccess(rpc::RpcId::Number(12345), json::Encode(os))));

  std::vector<std::string> sources;
  for (int i = 0; i < 100; ++i) {
    std::string source = "127.0.0." + std::to_string(2 + i);
    auto sock = std::make_shared<tcp::socket>(asio::make_strand(ioc));
    sock->open(tcp::v4());
    sock->bind(tcp::endpoint(asio::ip::make_address(source), 0));
    boost::system::error_code ec;
    sock->connect(server, ec);
    if (ec) {
      std::fprintf(stderr, "dial: %s\n", ec.message().c_str());
      return 1;
    }
    sock->set_option(tcp::no_delay(true));
    asio::co_spawn(sock->get_executor(), BareAgent(sock, scan_answer, os_answer), asio::detached);
    sources.push_back(source);
  }
  std::fprintf(stderr, "dialled %zu agents\n", sources.size());
  std::vector<std::shared_ptr<agents::Agent>> clients;
  for (const std::string& source : sources) {
    std::shared_ptr<agents::Agent> c;
    while (!(c = mgr.FindByHost(source))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clients.push_back(c);
  }
  std::fprintf(stderr, "all registered\n");

  protocol::ScanRequest req;
  req.Rule.PIDs = {1234};
  auto call = std::make_shared<const std::string>(
      rpc::EncodeFrame(rpc::EncodeCall(12345, "process.scan", json::Encode(req))));
  auto reply = std::make_shared<const std::string>(
      rpc::EncodeFrame(rpc::EncodeSuccess(rpc::RpcId::Number(12345), answer_json)));

  auto acc =
      std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ioc, EchoAccept(acc, reply), asio::detached);
  tcp::endpoint echo_ep = acc->local_endpoint();

  std::printf("reply body %zu bytes, call frame %zu bytes, threads %d, %d s per run\n",
              answer_json.size(), call->size(), a.threads, a.seconds);
  std::printf("decode of one answer into its records: %.1f us\n", DecodeMicros(answer_json));
  long failed = 0;
  double one = ScanRun(ioc, {clients[0]}, 64, a.seconds, &failed);
  double echo_one = EchoRun(ioc, echo_ep, 1, 64, a.seconds, call);
  std::printf("1 connection, 64 callers:   %.0f calls/s (failed %ld); echo %.0f/s; ratio %.2f\n",
              one, failed, echo_one, one / echo_one);
  double many = ScanRun(ioc, clients, 100, a.seconds, &failed);
  double echo_many = EchoRun(ioc, echo_ep, 100, 1, a.seconds, call);
  std::printf(
      "100 connections, 1 caller each: %.0f calls/s (failed %ld); echo %.0f/s; ratio %.2f\n", many,
      failed, echo_many, many / echo_many);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (a.mode == "server") return RunServer(a);
  if (a.mode == "agents") return RunAgents(a);
  if (a.mode == "scan") return RunScan(a);
  std::fprintf(stderr,
               "usage: agent_link_load server|agents|scan [--port P] [--count N] "
               "[--seconds S] [--threads T]\n");
  return 2;
}
