#include "cli/server/service/diagnosis/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morla::diagnosis {

LineReader::LineReader(int fd, std::size_t block_bytes, std::size_t first_read)
    : fd_(fd), block_(std::max(block_bytes, kMaxLineBytes)), next_read_(first_read) {}

LineReader::Status LineReader::Next(std::string_view& line) {
  for (;;) {
    const char* data = buf_.data() + begin_;
    std::size_t avail = end_ - begin_;
    const void* lf =
        avail > scanned_ ? std::memchr(data + scanned_, '\n', avail - scanned_) : nullptr;
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      if (len >= kMaxLineBytes) return Status::kError;
      begin_ += len + 1;
      scanned_ = 0;
      if (len > 0 && data[len - 1] == '\r') --len;
      line = std::string_view(data, len);
      return Status::kLine;
    }
    scanned_ = avail;
    if (avail >= kMaxLineBytes) return Status::kError;
    if (eof_) {
      if (avail == 0) return Status::kEnd;
      begin_ = end_;
      scanned_ = 0;
      if (data[avail - 1] == '\r') --avail;
      line = std::string_view(data, avail);
      return Status::kLine;
    }
    if (!Fill()) return Status::kError;
  }
}

bool LineReader::Fill() {
  // Move the unfinished line to the front, then read behind it.
  if (begin_ > 0) {
    std::size_t avail = end_ - begin_;
    if (avail > 0) std::memmove(buf_.data(), buf_.data() + begin_, avail);
    begin_ = 0;
    end_ = avail;
  }
  std::size_t want = next_read_;
  next_read_ = block_;
  if (buf_.size() < end_ + want) buf_.resize(end_ + want);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

}  // namespace morla::diagnosis
