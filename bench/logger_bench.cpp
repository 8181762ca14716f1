// Records per second through the process logger into /dev/null, from one and two threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "pkg/errors/error.h"
#include "pkg/logger/logger.h"

namespace {

using namespace morla;

// Times logger calls whose output goes to /dev/null, opened once and shared by all benchmarks.
// Setup configures the info level before a run, while the formatted debug benchmark configures the
// debug level itself.
int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void Setup(const benchmark::State& state) {
  if (state.thread_index() == 0)
    logger::Init(logger::LoggerConfig{.Level = "info", .Output = DevNull()});
}

void BM_InfoPlain(benchmark::State& state) {
  for (auto _ : state) logger::Info("start diagnosis watcher");
  state.SetItemsProcessed(state.iterations());
}

void BM_ErrorWithCause(benchmark::State& state) {
  // Built outside the loop, so only logging the error is timed, not creating it.
  const Error err("listen tcp :7071: bind: address already in use");
  for (auto _ : state) logger::Error("failed to start client RPC server: ", err);
  state.SetItemsProcessed(state.iterations());
}

void BM_DebugfFormatted(benchmark::State& state) {
  // At the info level that Setup configures, these records would be dropped instead of formatted.
  logger::Init(logger::LoggerConfig{.Level = "debug", .Output = DevNull()});
  for (auto _ : state)
    logger::Debugf("scan %s: %d processes from %s", "web-01", 412, "10.0.0.5:51234");
  state.SetItemsProcessed(state.iterations());
}

void BM_DroppedDebug(benchmark::State& state) {
  for (auto _ : state) logger::Debugf("scan %s: %d processes", "web-01", 412);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InfoPlain)->Setup(Setup)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ErrorWithCause)->Setup(Setup)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_DebugfFormatted)->Threads(1)->UseRealTime();
// Setup matters here: it restores the info level after BM_DebugfFormatted has switched the logger
// to debug.
BENCHMARK(BM_DroppedDebug)->Setup(Setup)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
