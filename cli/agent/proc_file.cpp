/*
 * Reads whole files into a ReadBuffer that keeps its memory between calls and grows by doubling.
 */
#include "cli/agent/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morla::agent {

void ReadBuffer::Reserve(std::size_t n) {
  if (capacity_ - size_ >= n) return;
  // Zero could never grow by doubling, hence the first 4096.
  std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
  while (capacity - size_ < n) capacity *= 2;
  auto data = std::make_unique<char[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

int ReadFileAt(int dirfd, const char* path, ReadBuffer& buf) {
  buf.Clear();
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int err = 0;
  for (;;) {
    // With room left before each read, a result of 0 can only mean end of file.
    buf.Reserve(4096);
    ssize_t n = ::read(fd, buf.End(), buf.Spare());
    if (n > 0) {
      buf.Grow(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
    err = errno;
    break;
  }
  ::close(fd);
  return err;
}

}  // namespace morla::agent
