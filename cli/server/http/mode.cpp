#include "cli/server/http/mode.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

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
  WriteAll(STDOUT_FILENO, line);
}

void WriteAll(int fd, std::string_view bytes) {
  static std::mutex long_lines;
  std::unique_lock<std::mutex> lock(long_lines, std::defer_lock);
  if (bytes.size() > PIPE_BUF) lock.lock();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the console is gone; nothing sensible is left to do
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace morla::http
