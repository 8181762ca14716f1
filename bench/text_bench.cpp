// The text paths on the hot side of the server: an agent's scan answer read from its
// frame body into records (and into a tree), a diagnosis record re-encoded, and record
// values quoted for the log, each with a little text outside ASCII as hosts have it.
//
//   build-bench/bench/text_bench --benchmark_min_time=1
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/simulated_scan.h"
#include "cli/server/service/diagnosis/record_encoder.h"
#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/logger/logger.h"
#include "pkg/protocol/scan.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/encode.h"

namespace {

using namespace morla;

// One host's scan answer as its frame body; every fifth process has a name outside
// ASCII and every seventh a byte that is not UTF-8 in its command line.
const std::string& ScanBody() {
  static const std::string body = [] {
    protocol::ScanResponse r = bench::SimulatedScan(3, 100);
    int i = 0;
    for (auto& p : *r.Processes) {
      if (i % 5 == 0) p.Name += "-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac";
      if (i % 7 == 0) p.Cmdline += " --label \xff\xfe";
      ++i;
    }
    return rpc::EncodeSuccess(rpc::RpcId::Number(7), json::Encode(r));
  }();
  return body;
}

void BM_ScanAnswerToRecords(benchmark::State& state) {
  const std::string& body = ScanBody();
  for (auto _ : state) {
    rpc::Message m = rpc::ParseBody(body);
    auto* resp = std::get_if<rpc::RpcResponse>(&m);
    if (resp == nullptr || !resp->result_text) {
      state.SkipWithError("no result text");
      break;
    }
    protocol::ScanResponse r;
    Error err = json::DecodeFirstStreaming(resp->result_text->text, r, &json::AppendRepairedUtf8,
                                           rpc::kMaxJsonDepth);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ScanAnswerToRecords)->Unit(benchmark::kMicrosecond);

void BM_ScanAnswerToTree(benchmark::State& state) {
  const std::string& body = ScanBody();
  const std::string_view result = std::string_view(body).substr(body.find("\"result\":") + 9);
  for (auto _ : state) {
    auto tree = rpc::ParseResultText(result);
    if (tree.err) {
      state.SkipWithError(tree.err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(tree.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(result.size() * state.iterations()));
}
BENCHMARK(BM_ScanAnswerToTree)->Unit(benchmark::kMicrosecond);

// A workflow log record as the diagnosis files hold them: keys out of order, nested
// metadata, an escaped message and text outside ASCII.
const std::vector<std::string>& RecordLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      out.push_back(
          R"({"ts":"2025-03-14T09:26:53.)" + std::to_string(100 + i) +
          R"(Z","level":"info","node":"step-)" + std::to_string(i) +
          R"(","msg":"fetched \"page\" \u00e9tape )" + std::to_string(i) +
          R"(\n","meta":{"zeta":1,"alpha":[1.5,2e-3,-0,12345678901234],"name":"caf\u00e9 \ud83d\ude00"},"attempt":)" +
          std::to_string(i % 3) + R"(,"ok":true,"err":null,"label":"日本語テキスト"})");
    }
    return out;
  }();
  return lines;
}

void BM_RecordEncoder(benchmark::State& state) {
  const auto& lines = RecordLines();
  diagnosis::RecordEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const std::string* out = encoder.Encode(line);
      if (out == nullptr) {
        state.SkipWithError("unreadable");
        return;
      }
      benchmark::DoNotOptimize(out->data());
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecordEncoder)->Unit(benchmark::kMicrosecond);

void BM_LogValues(benchmark::State& state) {
  const std::string values[] = {
      "stopped",
      "shutting down...",
      "listen tcp :7071: bind: address already in use",
      "/var/log/workflow/caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.log",
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80",
      "agent 10.0.0.7 sent \xff\xfe as its name\n",
      "emoji \xf0\x9f\x98\x80 and a no-break\xc2\xa0space",
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& v : values) {
      std::string out = logger::RenderValue(v);
      benchmark::DoNotOptimize(out.data());
      bytes += v.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LogValues);

}  // namespace

BENCHMARK_MAIN();
