// The topology graph without the network: each host's part built from its scan records
// (done as each scan arrives, on whichever thread runs it) and the join that writes the
// whole answer once every part is in (one thread, after the last scan), for the scans
// bench/topology_load simulates.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/simulated_scan.h"
#include "cli/server/http/handler/cluster_graph.h"

namespace {

using namespace morla;
using handler::HostGraphPart;
using handler::HostIndex;
using handler::HostScanResult;

using bench::HostIP;
using bench::kProcesses;
using bench::kSockets;

HostScanResult ScanOf(int host, int hosts) {
  HostScanResult r;
  r.Host = HostIP(host);
  r.Processes = std::move(bench::SimulatedScan(host, hosts).Processes);
  return r;
}

struct Cluster {
  std::vector<std::string> hosts;
  std::vector<HostScanResult> scans;
};

const Cluster& ClusterOf(int n) {
  static std::map<int, Cluster> made;
  Cluster& c = made[n];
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
