#include "pkg/logger/write.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace morla::logger {
namespace {

void WriteRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteWhole(int fd, std::string_view bytes) {
  // A write of at most PIPE_BUF bytes goes out whole in one call, so short lines share
  // the lock and run side by side; a longer one may go out in pieces and holds the lock
  // alone until its last piece is written.
  static std::shared_mutex* const mu = new std::shared_mutex();  // never destroyed
  if (bytes.size() <= PIPE_BUF) {
    std::shared_lock lock(*mu);
    WriteRaw(fd, bytes);
  } else {
    std::unique_lock lock(*mu);
    WriteRaw(fd, bytes);
  }
}

}  // namespace morla::logger
