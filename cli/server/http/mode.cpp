/*
 * A single process-wide atomic holds the mode: the first query fills it from the environment, a
 * setter can overwrite it, and debug output is dropped when it says release.
 */
#include "cli/server/http/mode.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "pkg/logger/write.h"

namespace morla::http {
namespace {

std::atomic<int>& ModeFlag() {
  // -1: not read yet, 0: development, 1: release.
  static std::atomic<int> flag{-1};
  return flag;
}

}  // namespace

bool ReleaseMode() {
  int v = ModeFlag().load(std::memory_order_relaxed);
  if (v < 0) {
    const char* env = std::getenv(kModeEnv);
    v = env != nullptr && std::string_view(env) == "release" ? 1 : 0;
    // Threads racing on the first query read the same environment and reach the same value, so
    // this needs no lock.
    ModeFlag().store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void SetReleaseMode(bool release) { ModeFlag().store(release ? 1 : 0); }

void DebugPrint(std::string_view text) {
  if (ReleaseMode()) return;
  std::string line = "[HTTP-debug] ";
  line += text;
  if (line.back() != '\n') line += '\n';
  logger::WriteWhole(STDOUT_FILENO, line);
}

}  // namespace morla::http
