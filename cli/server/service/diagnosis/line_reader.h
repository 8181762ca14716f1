#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace morla::diagnosis {

// Lines of a log file: separated by a line feed, a carriage return right before
// the line feed dropped, a last line without a line feed still a line. A line of
// kMaxLineBytes bytes or more before its line feed cannot be read and ends the
// reading with an error.
inline constexpr std::size_t kMaxLineBytes = 65536;

class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };

  // Reads from `fd` (not owned) in blocks of `block_bytes`, starting with
  // `first_read` bytes so that reading just the first line stays small.
  LineReader(int fd, std::size_t block_bytes, std::size_t first_read);

  // The next line; it stays valid until the next call.
  Status Next(std::string_view& line);

 private:
  bool Fill();  // false on a read error

  int fd_;
  std::size_t block_;
  std::size_t next_read_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // end of the data read so far
  std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no line feed
  bool eof_ = false;
};

}  // namespace morla::diagnosis
