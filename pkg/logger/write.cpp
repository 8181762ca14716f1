#include "pkg/logger/write.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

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
  // One writer at a time, whatever the output is: a pipe keeps short writes whole
  // by itself, but a file whose offset the kernel does not guard (a memfd, for one)
  // lets two writes at the same moment land on the same offset, and one line is lost.
  static std::mutex* const mu = new std::mutex();  // never destroyed
  std::lock_guard lock(*mu);
  WriteRaw(fd, bytes);
}

}  // namespace morla::logger
