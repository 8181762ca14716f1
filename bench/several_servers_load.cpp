// Load program for several servers as one: starts one morla-server alone and three in
// cluster mode on one database (the test MySQL server named by MORLA_TEST_MYSQL_*),
// connects N scripted agents to the lone server and the same N spread over the three,
// and times GET /api/cluster of all N hosts through the lone server and through one
// cluster member, alternately. Also times /api/clients through another member and
// reports each member's resident memory per agent.
//
//   several_servers_load [hosts] [rounds]     (default: 3000 5)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include "bench/simulated_scan.h"
#include "pkg/protocol/scan.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace morla;
using Clock = std::chrono::steady_clock;
using bench::HostIP;

// Measures what spreading agents over three cooperating servers costs compared with one server
// holding them all. main starts the servers, dials every simulated host twice (once to the lone
// server, once to a cluster member), waits until both sides list all hosts, then times topology
// requests against each. Memory is read from /proc once the servers are up and again at the end,
// so the growth can be divided by the agents each server holds.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 6 skips "VmRSS:"; atol then passes over the blanks and stops at the unit after the
    // number. The result is -1 if no such line is found.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

tcp::endpoint RpcOf(const test::TestServer& s) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.config.rpc_port)};
}

// Returns 0 on a failed request or when data is not an array, so the waiting loop in main treats a
// server that cannot answer yet as having no agents.
std::size_t Listed(int http_port) {
  auto r = test::HttpRequest("GET", "127.0.0.1", http_port, "/api/clients", {}, {},
                             std::chrono::seconds(60));
  if (r.err || r.value.status != 200) return 0;
  auto v = boost::json::parse(r.value.body).at("data");
  return v.is_array() ? v.as_array().size() : 0;
}

std::string MakeCluster(int http_port, int n) {
  std::string hosts = "[";
  // Only the first host goes without a leading comma, so two hosts give ["a","b"].
  for (int i = 0; i < n; ++i) hosts += (i ? ",\"" : "\"") + HostIP(i) + "\"";
  hosts += "]";
  auto created = test::HttpRequest("POST", "127.0.0.1", http_port, "/api/clusters",
                                   R"({"name":"bench","hosts":)" + hosts + "}");
  if (created.err || created.value.status != 200) {
    std::fprintf(stderr, "create cluster failed\n");
    std::exit(1);
  }
  return std::to_string(
      boost::json::parse(created.value.body).at("data").at("id").to_number<std::uint64_t>());
}

double Topology(int http_port, const std::string& id) {
  auto t0 = Clock::now();
  auto r = test::HttpRequest("GET", "127.0.0.1", http_port, "/api/cluster?cluster_id=" + id, {}, {},
                             std::chrono::seconds(300));
  auto t1 = Clock::now();
  // A reply with status 200 still counts as a failure if its body contains "failed" anywhere, so
  // that a partly failed scan is not reported as a timing. The search comes after t1 and is not
  // timed.
  if (r.err || r.value.status != 200 || r.value.body.find("failed") != std::string::npos) {
    std::fprintf(stderr, "topology failed: %s\n",
                 r.err ? r.err.Text().c_str() : r.value.body.substr(0, 200).c_str());
    std::exit(1);
  }
  return Ms(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Each host opens two connections from this process, so 3,000 hosts need 6,000 descriptors.
  // Raising the soft limit comes before the servers start because child processes inherit it.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<std::unique_ptr<test::TestServer>> servers;
  for (int i = 0; i < 4; ++i) {
    // Only servers 0 and 1 get a database of their own; 2 and 3 are pointed at server 1's below.
    auto s = test::TestServer::Create(/*with_database=*/i <= 1);
    if (s.err) {
      std::fprintf(stderr, "%s\n", s.err.Text().c_str());
      return 1;
    }
    servers.push_back(std::move(s.value));
  }
  // servers[0] alone; servers[1..3] one cluster on servers[1]'s database.
  for (int i = 1; i < 4; ++i) {
    servers[i]->config.mysql = servers[1]->database->Env();
    servers[i]->config.extra =
        "cluster:\n  advertise: 127.0.0.1:" + std::to_string(test::FreePort()) +
        "\n  secret: bench\n";
  }
  std::vector<long> rss_before;
  for (auto& s : servers) {
    s->config.log_level = "error";
    if (Error err = s->Start()) {
      std::fprintf(stderr, "start: %s\n", err.Text().c_str());
      return 1;
    }
    test::WaitForPort(s->config.server_port);
    test::WaitForPort(s->config.rpc_port);
  }
  // Read only after all four servers are accepting connections and before any agent dials, as the
  // baseline for the memory figures.
  for (auto& s : servers) rss_before.push_back(RssKiB(s->process->Pid()));

  // Declared before the agents, so on return the agents are destroyed while the runner still
  // exists.
  test::IoRunner io(2);
  std::vector<std::shared_ptr<test::TestAgent>> agents;
  for (int i = 0; i < n; ++i) {
    const std::string reply = json::Encode(bench::SimulatedScan(i, n));
    // Host 4 dials server 0 and server 1 + 4 % 3 = 2. Both of its agents replay the same reply, so
    // the two topologies are built from equal data.
    for (int target : {0, 1 + i % 3}) {
      auto a = io.Run(test::TestAgent::Dial(HostIP(i), RpcOf(*servers[target])));
      if (a.err) {
        std::fprintf(stderr, "dial %s: %s\n", HostIP(i).c_str(), a.err.Text().c_str());
        return 1;
      }
      a.value->Script("process.scan", {test::AgentStep::Result(reply)});
      agents.push_back(a.value);
    }
  }
  // Waits for connections to register and for server 1 to list agents held by the other members
  // too. After 180 seconds the run goes on regardless.
  const auto until = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < until && (Listed(servers[0]->config.server_port) < std::size_t(n) ||
                                  Listed(servers[1]->config.server_port) < std::size_t(n))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto t_list = Clock::now();
  const std::size_t listed = Listed(servers[2]->config.server_port);
  const double list_ms = Ms(Clock::now() - t_list);

  const std::string alone_id = MakeCluster(servers[0]->config.server_port, n);
  const std::string cluster_id = MakeCluster(servers[1]->config.server_port, n);
  Topology(servers[0]->config.server_port, alone_id);  // warm-up
  Topology(servers[1]->config.server_port, cluster_id);
  std::vector<double> alone;
  std::vector<double> spread;
  // Alternating the two within a round spreads any drift in machine load over both series.
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(Topology(servers[0]->config.server_port, alone_id));
    spread.push_back(Topology(servers[1]->config.server_port, cluster_id));
  }
  std::sort(alone.begin(), alone.end());
  std::sort(spread.begin(), spread.end());
  // The middle of the sorted times: index 2 of 5 rounds. With an even count it is the upper of the
  // two middle values.
  const double a50 = alone[alone.size() / 2];
  const double s50 = spread[spread.size() / 2];
  std::printf("hosts %d, rounds %d (alternating)\n", n, rounds);
  std::printf("topology alone p50 %.1f ms, through one of 3 servers p50 %.1f ms, ratio %.2f\n", a50,
              s50, s50 / a50);
  std::printf("/api/clients through another member: %zu agents listed in %.1f ms\n", listed,
              list_ms);
  for (int i = 0; i < 4; ++i) {
    const long after = RssKiB(servers[i]->process->Pid());
    // Counts the hosts with i % 3 equal to this member's index less one. For n = 3001 the members
    // hold 1001, 1000 and 1000 agents.
    const int held = i == 0 ? n : (n + 2 - (i - 1)) / 3;
    // The second reading follows the timed rounds, so the growth per agent also includes memory
    // the server kept from answering topology requests.
    std::printf("server %d (%s): rss %ld -> %ld KiB, %.1f KiB per agent (%d agents)\n", i,
                i == 0 ? "alone" : "cluster", rss_before[i], after,
                double(after - rss_before[i]) / held, held);
  }
  return 0;
}
