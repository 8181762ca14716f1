#include "pkg/logger/write.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace morla::logger {

void WriteWhole(int fd, std::string_view bytes) {
  static std::mutex* const mu = new std::mutex();  // never destroyed: usable until exit
  std::lock_guard lock(*mu);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace morla::logger
