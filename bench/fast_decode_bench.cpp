// An agent's scan answer (50 processes x 20 sockets, 147 KB) decoded into its records:
// the fast decoder (pkg/protocol/fast_decode.h) against the reference decoder it falls
// back to, on the result text as the connection hands it over, one thread.
//
//   build-bench/bench/fast_decode_bench --benchmark_min_time=1 --benchmark_repetitions=4
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/simulated_scan.h"
#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/protocol/fast_decode.h"
#include "pkg/protocol/scan.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/encode.h"

namespace {

using namespace morla;

// The result text of host 3's answer, with the rest of the message behind it.
const std::string& ResultText() {
  static const std::string text = [] {
    std::string body =
        rpc::EncodeSuccess(rpc::RpcId::Number(7), json::Encode(bench::SimulatedScan(3, 1000)));
    return body.substr(body.find("\"result\":") + 9);
  }();
  return text;
}

void BM_ReferenceDecoder(benchmark::State& state) {
  const std::string& text = ResultText();
  for (auto _ : state) {
    protocol::ScanResponse r;
    Error err = json::DecodeFirstStreaming(text, r, &json::AppendRepairedUtf8, rpc::kMaxJsonDepth);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReferenceDecoder)->Unit(benchmark::kMicrosecond);

void BM_FastDecoder(benchmark::State& state) {
  const std::string& text = ResultText();
  for (auto _ : state) {
    protocol::ScanResponse r;
    if (!protocol::TryFastDecodeAnswer(text, r)) {
      state.SkipWithError("the fast path gave up");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_FastDecoder)->Unit(benchmark::kMicrosecond);

// The message around it classified first (rpc::ParseBody), as the read loop does.
void BM_ParseBody(benchmark::State& state) {
  const std::string body = "{\"id\":7,\"result\":" + ResultText();
  for (auto _ : state) {
    rpc::Message m = rpc::ParseBody(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ParseBody)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
