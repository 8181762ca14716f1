// The topology graph without the network: each host's part built from its scan records
// (done as each scan arrives, on whichever thread runs it) and the join that writes the
// whole answer once every part is in (one thread, after the last scan). The scans are
// those of bench/topology_load: 50 processes of 20 sockets per host, a quarter of the
// sockets ESTABLISHED towards other hosts of the cluster, a quarter towards outside
// addresses, the rest LISTEN or TIME_WAIT.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/server/http/handler/cluster_graph.h"

namespace {

using namespace morla;
using handler::HostGraphPart;
using handler::HostIndex;
using handler::HostScanResult;

constexpr int kProcesses = 50;
constexpr int kSockets = 20;

std::string HostIP(int i) {
  return "127.1." + std::to_string((i + 2) / 250) + "." + std::to_string((i + 2) % 250 + 1);
}

HostScanResult ScanOf(int host, int hosts) {
  HostScanResult r;
  r.Host = HostIP(host);
  r.Processes.emplace();
  unsigned seed = static_cast<unsigned>(host) * 2654435761u + 1;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int p = 0; p < kProcesses; ++p) {
    protocol::ProcessInfo proc;
    proc.PID = 1000 + p;
    proc.Name =
        p % 7 == 0 ? "a-rather-long-process-name-" + std::to_string(p) : "svc-" + std::to_string(p);
    proc.Connections.emplace();
    for (int s = 0; s < kSockets; ++s) {
      protocol::ConnectionInfo c;
      c.Laddr = {r.Host, static_cast<std::uint32_t>(20000 + p * kSockets + s)};
      unsigned kind = next() % 8;
      if (kind < 2 && hosts > 1) {
        int other = static_cast<int>(next() % static_cast<unsigned>(hosts));
        if (other == host) other = (other + 1) % hosts;
        std::uint32_t port = next() % 2 ? static_cast<std::uint32_t>(20000 + next() % 1000)
                                        : static_cast<std::uint32_t>(40000 + next() % 20000);
        c.Raddr = {HostIP(other), port};
        c.Status = "ESTABLISHED";
      } else if (kind < 4) {
        c.Status = "LISTEN";
      } else if (kind < 6) {
        c.Raddr = {"10.9.8." + std::to_string(next() % 250), 443};
        c.Status = "ESTABLISHED";
      } else {
        c.Raddr = {"10.9.8." + std::to_string(next() % 250), 443};
        c.Status = "TIME_WAIT";
      }
      proc.Connections->push_back(std::move(c));
    }
    r.Processes->push_back(std::move(proc));
  }
  return r;
}

struct Cluster {
  std::vector<std::string> hosts;
  std::vector<HostScanResult> scans;
};

const Cluster& ClusterOf(int n) {
  static std::vector<Cluster> made(2001);
  Cluster& c = made.at(static_cast<std::size_t>(n));
  if (c.hosts.empty()) {
    for (int i = 0; i < n; ++i) {
      c.hosts.push_back(HostIP(i));
      c.scans.push_back(ScanOf(i, n));
    }
  }
  return c;
}

// One host's part, from its records.
void BM_BuildHostPart(benchmark::State& state) {
  const Cluster& c = ClusterOf(static_cast<int>(state.range(0)));
  HostIndex index(c.hosts);
  std::size_t i = 0;
  for (auto _ : state) {
    HostGraphPart part = handler::BuildHostPart(c.scans[i], index);
    benchmark::DoNotOptimize(part);
    i = (i + 1) % c.scans.size();
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kSockets);
}
BENCHMARK(BM_BuildHostPart)->Arg(1000);

// The join: endpoints of all hosts, then the answer written in one piece.
void BM_WriteTopology(benchmark::State& state) {
  const Cluster& c = ClusterOf(static_cast<int>(state.range(0)));
  HostIndex index(c.hosts);
  std::vector<HostGraphPart> parts;
  for (const HostScanResult& scan : c.scans) parts.push_back(handler::BuildHostPart(scan, index));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(bytes);
    json::Writer w(out);
    handler::WriteTopology(w, parts, index);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteTopology)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
