// Load program for the cluster topology: starts the real morla-server (on the test MySQL
// server named by MORLA_TEST_MYSQL_*), connects N scripted agents from distinct loopback
// addresses, each answering process.scan with 50 processes of 20 sockets, makes a cluster
// of those hosts and times GET /api/cluster. For comparison it measures the practical
// limit: the same number of agents delivering the same replies to a bare Asio client that
// only reads the frames.
//
//   topology_load [sizes...]      (default: 10 100 1000)
//
// Prints one line per size: topology latency p50/p99, time per reported socket, the bare
// delivery time and the server's peak resident memory (VmHWM) after that size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "bench/simulated_scan.h"
#include "pkg/protocol/scan.h"
#include "pkg/rpc/frame.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace morla;
using Clock = std::chrono::steady_clock;

using bench::HostIP;
using bench::kProcesses;
using bench::kSockets;

std::string ReplyFor(int host, int hosts) {
  return json::Encode(bench::SimulatedScan(host, hosts));
}

// Bare client side: sends one process.scan to an accepted agent and reads the reply frame
// without decoding it.
asio::awaitable<std::size_t> BareScan(std::shared_ptr<tcp::socket> s, int id) {
  std::string body = R"({"id":)" + std::to_string(id) +
                     R"(,"jsonrpc":"2.0","method":"process.scan","params":{"rule":{}}})";
  std::string frame = rpc::EncodeFrame(body);
  co_await asio::async_write(*s, asio::buffer(frame), asio::use_awaitable);
  asio::streambuf buf;
  std::size_t head = co_await asio::async_read_until(*s, buf, "\r\n\r\n", asio::use_awaitable);
  std::string header(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
  std::size_t length = std::stoul(header.substr(header.find(": ") + 2));
  buf.consume(head);
  std::size_t have = buf.size();
  if (have < length) {
    co_await asio::async_read(*s, buf, asio::transfer_exactly(length - have), asio::use_awaitable);
  }
  co_return length;
}

asio::awaitable<void> AcceptAll(tcp::acceptor& acceptor, int n,
                                std::vector<std::shared_ptr<tcp::socket>>* out) {
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    out->push_back(std::move(s));
  }
}

std::vector<std::shared_ptr<test::TestAgent>> DialAgents(test::IoRunner& io, int n,
                                                         const tcp::endpoint& to,
                                                         const std::vector<std::string>& replies) {
  std::vector<std::shared_ptr<test::TestAgent>> agents;
  for (int i = 0; i < n; ++i) {
    auto a = io.Run(test::TestAgent::Dial(HostIP(i), to));
    if (a.err) {
      std::fprintf(stderr, "dial %s: %s\n", HostIP(i).c_str(), a.err.Text().c_str());
      std::exit(1);
    }
    a.value->Script("process.scan", {test::AgentStep::Result(replies[i])});
    agents.push_back(a.value);
  }
  return agents;
}

long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  auto server = test::TestServer::Create();
  if (server.err) {
    std::fprintf(stderr, "%s\n", server.err.Text().c_str());
    return 1;
  }
  server.value->config.log_level = "error";
  if (Error err = server.value->Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  // At log level "error" the start-up record is not written: wait for the ports.
  const int http_port = server.value->config.server_port;
  test::WaitForPort(http_port);
  test::WaitForPort(server.value->config.rpc_port);
  const tcp::endpoint rpc_ep(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(server.value->config.rpc_port));

  test::IoRunner io(2);
  std::printf("%-6s %10s %10s %12s %12s %8s %12s\n", "hosts", "p50_ms", "p99_ms", "ns/socket",
              "bare_ms", "ratio", "peak_rss_MiB");
  for (int n : sizes) {
    std::vector<std::string> replies;
    for (int i = 0; i < n; ++i) replies.push_back(ReplyFor(i, n));

    // The agents of the server.
    auto agents = DialAgents(io, n, rpc_ep, replies);
    std::string hosts = "[";
    for (int i = 0; i < n; ++i) hosts += (i ? ",\"" : "\"") + HostIP(i) + "\"";
    hosts += "]";
    // Wait until all are registered.
    test::WaitUntil(
        [&] {
          auto r = test::HttpGet(http_port, "/api/clients");
          if (r.err || r.value.body.find("null") != std::string::npos) return false;
          return boost::json::parse(r.value.body).at("data").as_array().size() >=
                 static_cast<std::size_t>(n);
        },
        std::chrono::seconds(120));
    auto created =
        test::HttpRequest("POST", "127.0.0.1", http_port, "/api/clusters",
                          R"({"name":"bench-)" + std::to_string(n) + R"(","hosts":)" + hosts + "}");
    std::string id = std::to_string(
        boost::json::parse(created.value.body).at("data").at("id").to_number<std::uint64_t>());

    const int rounds = n >= 1000 ? 5 : n >= 100 ? 20 : 50;
    std::vector<double> lat;
    std::size_t answer_bytes = 0;
    for (int r = 0; r < rounds + 1; ++r) {
      auto t0 = Clock::now();
      auto resp = test::HttpRequest("GET", "127.0.0.1", http_port, "/api/cluster?cluster_id=" + id,
                                    {}, {}, std::chrono::seconds(300));
      auto t1 = Clock::now();
      if (resp.err || resp.value.status != 200) {
        std::fprintf(stderr, "topology failed: %s\n",
                     resp.err ? resp.err.Text().c_str() : resp.value.body.substr(0, 200).c_str());
        return 1;
      }
      answer_bytes = resp.value.body.size();
      if (r > 0) lat.push_back(Ms(t1 - t0));  // the first round warms up
    }
    std::sort(lat.begin(), lat.end());
    double p50 = lat[lat.size() / 2];
    double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    long peak = PeakKiB(server.value->process->Pid());
    for (auto& a : agents) a->Close();
    agents.clear();

    // The practical limit: the same replies from as many agents to a bare client.
    tcp::acceptor acceptor(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    auto accepted =
        asio::co_spawn(io.Context(), AcceptAll(acceptor, n, &sockets), asio::use_future);
    auto bare_agents = DialAgents(io, n, acceptor.local_endpoint(), replies);
    accepted.get();
    std::vector<double> bare;
    for (int r = 0; r < rounds + 1; ++r) {
      auto t0 = Clock::now();
      std::vector<std::future<std::size_t>> replies_read;
      for (auto& s : sockets) {
        replies_read.push_back(asio::co_spawn(io.Context(), BareScan(s, r), asio::use_future));
      }
      for (auto& f : replies_read) f.get();
      if (r > 0) bare.push_back(Ms(Clock::now() - t0));
    }
    std::sort(bare.begin(), bare.end());
    double bare_p50 = bare[bare.size() / 2];
    for (auto& a : bare_agents) a->Close();
    for (auto& s : sockets) s->close();

    double sockets_total = static_cast<double>(n) * kProcesses * kSockets;
    std::printf("%-6d %10.2f %10.2f %12.1f %12.2f %8.2f %12.1f   (answer %zu bytes)\n", n, p50, p99,
                p50 * 1e6 / sockets_total, bare_p50, p50 / bare_p50, peak / 1024.0, answer_bytes);
    std::fflush(stdout);
  }
  return 0;
}
