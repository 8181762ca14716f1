// The topology graph without the network: the decode of one host's scan reply into its
// records (done by the caller as each answer arrives), each host's part built from those
// records (also as each scan arrives, on whichever thread runs it) and the join that writes
// the whole answer once every part is in (one thread, after the last scan), for the scans
// bench/topology_load simulates. A tree parse of the same reply, and the library's tokenizer
// keeping nothing, are what the decode compares with.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "bench/simulated_scan.h"
#include "cli/server/service/topology/graph.h"
#include "pkg/json/record_stream.h"

namespace {

using namespace morla;
using topology::HostGraphPart;
using topology::HostIndex;
using topology::HostScanResult;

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

// One host's reply text, as the agent sends it.
const std::string& ReplyText() {
  static const std::string text = json::Encode(bench::SimulatedScan(7, 1000));
  return text;
}

// The caller's decode of one reply into its records.
void BM_DecodeScanReply(benchmark::State& state) {
  const std::string& text = ReplyText();
  for (auto _ : state) {
    protocol::ScanResponse r;
    Error err = json::DecodeFirstStreaming(text, r);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeScanReply);

// The same reply parsed into a Boost.JSON tree and nothing more.
void BM_ParseReplyTree(benchmark::State& state) {
  const std::string& text = ReplyText();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReplyTree);

// The same reply through the library's tokenizer with a handler that keeps nothing: the
// least any reading of the text costs.
struct NullHandler {
  using error_code = boost::system::error_code;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

void BM_TokenizeReply(benchmark::State& state) {
  const std::string& text = ReplyText();
  for (auto _ : state) {
    boost::json::basic_parser<NullHandler> p(boost::json::parse_options{});
    boost::system::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    benchmark::DoNotOptimize(ec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TokenizeReply);

// One host's part, from its records.
void BM_BuildHostPart(benchmark::State& state) {
  const Cluster& c = ClusterOf(static_cast<int>(state.range(0)));
  HostIndex index(c.hosts);
  std::size_t i = 0;
  for (auto _ : state) {
    HostGraphPart part = topology::BuildHostPart(c.scans[i], index);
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
  for (const HostScanResult& scan : c.scans) parts.push_back(topology::BuildHostPart(scan, index));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(bytes);
    json::Writer w(out);
    topology::WriteTopology(w, parts, index);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteTopology)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
