#include "tests/agent/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "pkg/logger/logger.h"

namespace morla::test {

LogCapture::LogCapture(const std::string& level) {
  fd_ = ::memfd_create("morla-log", MFD_CLOEXEC);
  logger::Init({level, fd_});
}

LogCapture::~LogCapture() {
  logger::Init({"info", -1});
  if (fd_ >= 0) ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[8192];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace morla::test
