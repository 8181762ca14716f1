/*
 * Splits what a file descriptor delivers into lines held in one buffer, and checks line lengths
 * without keeping any line. Next searches the buffered bytes for a line feed and calls Fill when
 * there is none, so a returned line is a view into the buffer. LinesWithin applies the same length
 * rule in a loop of its own, so a change to the rule has to be made in both.
 */
#include "cli/server/service/diagnosis/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace morla::diagnosis {
namespace {

// Blocks are never smaller than this, so that a long line is not read in tiny steps.
constexpr std::size_t kMinBlock = 64 * 1024;

}  // namespace

std::size_t LineLimit(std::int64_t max_line_bytes) {
  if (max_line_bytes <= 0) return kLegacyMaxLine;
  // A line and a block must fit in a buffer; no file holds a line this long anyway.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  return static_cast<std::size_t>(std::min<std::uint64_t>(max_line_bytes, kCeiling));
}

LineReader::LineReader(int fd, std::size_t block_bytes, std::size_t first_read,
                       std::size_t max_line)
    : fd_(fd),
      block_(std::max(block_bytes, kMinBlock)),
      next_read_(std::max<std::size_t>(first_read, 1)),
      max_line_(max_line) {}

// The larger value keeps limit_ - consumed_ in Fill from wrapping below zero. After 4096 bytes are
// read, LimitTo(100) sets the limit to 4096, and lines already buffered are still returned.
void LineReader::LimitTo(std::uint64_t bytes) { limit_ = std::max(bytes, consumed_); }

LineReader::Status LineReader::Next(std::string_view& line) {
  for (;;) {
    const char* data = buf_.data() + begin_;
    std::size_t avail = end_ - begin_;
    // Only bytes added since the last search are looked at, so a line spanning many blocks is not
    // searched again from its start.
    const void* lf =
        avail > scanned_ ? std::memchr(data + scanned_, '\n', avail - scanned_) : nullptr;
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      // Checked before the carriage return is dropped: with a limit of 100, 100 bytes followed by
      // "\r\n" give a len of 101 and fail.
      if (len > max_line_) return Status::kError;
      begin_ += len + 1;
      scanned_ = 0;
      if (len > 0 && data[len - 1] == '\r') --len;
      line = std::string_view(data, len);
      return Status::kLine;
    }
    scanned_ = avail;
    // Failing before the line feed turns up is what bounds the buffer.
    if (avail > max_line_) return Status::kError;
    if (eof_) {
      if (avail == 0) return Status::kEnd;
      // Consuming the rest makes the next call find avail at 0 and return kEnd.
      begin_ = end_;
      scanned_ = 0;
      if (data[avail - 1] == '\r') --avail;
      line = std::string_view(data, avail);
      return Status::kLine;
    }
    if (!Fill()) return Status::kError;
  }
}

// Moving or resizing the buffer invalidates earlier views, so Next recomputes its data pointer on
// each round. scanned_ counts from begin_ and stays right after the move.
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
  if (consumed_ >= limit_) {
    eof_ = true;
    return true;
  }
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit_ - consumed_));
  if (buf_.size() < end_ + want) buf_.resize(end_ + want);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    consumed_ += static_cast<std::uint64_t>(n);
    return true;
  }
}

bool LinesWithin(int fd, std::uint64_t end, std::size_t max_line, std::size_t block_bytes) {
  const std::size_t block = std::max(block_bytes, kMinBlock);
  std::unique_ptr<char[]> buf(new char[block]);
  std::uint64_t at = 0;
  std::size_t run = 0;  // bytes of the current line so far
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - at));
    ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // the file shrank: its end came early
    const char* p = buf.get();
    const char* stop = p + n;
    while (p < stop) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
      const char* seg_end = lf != nullptr ? static_cast<const char*>(lf) : stop;
      // run carries over between blocks: 60 bytes at the end of one and 50 at the start of the
      // next count as 110.
      run += static_cast<std::size_t>(seg_end - p);
      if (run > max_line) return false;
      if (lf == nullptr) break;
      run = 0;
      p = seg_end + 1;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace morla::diagnosis
