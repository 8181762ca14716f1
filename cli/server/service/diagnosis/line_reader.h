#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace morla::diagnosis {

// The longest line the first versions of the server could read (bytes before
// the line feed, a carriage return included); a line limit of 0 in the
// configuration keeps it.
inline constexpr std::size_t kLegacyMaxLine = 65535;

// The longest line read under a configured limit (Diagnosis.MaxLineBytes):
// the limit itself, or kLegacyMaxLine for 0 (and for a negative value).
std::size_t LineLimit(std::int64_t max_line_bytes);

// Lines of a log file: separated by a line feed, a carriage return right before
// the line feed dropped, a last line without a line feed still a line. A line of
// more than `max_line` bytes before its line feed (a carriage return included)
// cannot be read and ends the reading with an error. The buffer never holds
// much more than one line of that length and one block.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };

  // Reads from `fd` (not owned) in blocks of `block_bytes`, starting with
  // `first_read` bytes so that reading just the first line stays small.
  LineReader(int fd, std::size_t block_bytes, std::size_t first_read, std::size_t max_line);

  // The next line; it stays valid until the next call.
  Status Next(std::string_view& line);

  // Reads no further than `bytes` bytes from where reading started: the end of
  // the file is taken to be there, even when it has grown since.
  void LimitTo(std::uint64_t bytes);
  // The bytes read from the descriptor so far.
  std::uint64_t Consumed() const { return consumed_; }

 private:
  bool Fill();  // false on a read error

  int fd_;
  std::size_t block_;
  std::size_t next_read_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // end of the data read so far
  std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no line feed
  std::uint64_t consumed_ = 0;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  bool eof_ = false;
};

// Checks, without keeping any line, that no line of the file between offsets
// 0 and `end` is longer than `max_line` bytes (the same rule as LineReader,
// the bytes at `end` taken as the end of the file). Reads with pread, so the
// descriptor's offset is left alone. False when a line is too long or the
// file cannot be read.
bool LinesWithin(int fd, std::uint64_t end, std::size_t max_line, std::size_t block_bytes);

}  // namespace morla::diagnosis
