#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/db/value.h"
#include "pkg/errors/error.h"

namespace morla::db {

// Longest text argument written whole into the log, in bytes.
inline constexpr std::size_t kMaxLoggedTextBytes = 1024;

// The statement as it would run, with each ? outside quotes replaced by its
// argument: texts in single quotes (inner quotes doubled), times as local
// 'YYYY-MM-DD HH:MM:SS.mmm' ('0000-00-00 00:00:00' for the zero time), NULL,
// true and false. For logs only: statements always run with bound arguments.
//
// A text longer than kMaxLoggedTextBytes is cut to its first 1024 bytes (a
// few less when the cut would split a UTF-8 character), quoted as above, and
// followed by a marker with its whole length in bytes, for a 10 MiB text
// '<its first 1024 bytes>'...[truncated, 10485760 bytes]. A huge value thus
// adds about 1 KiB to the log, not its own size.
std::string ExplainSQL(std::string_view sql, const Args& args);

// The layer's own console log. Each entry is written with one write call:
// "\r\n", the local date and time "YYYY/MM/DD HH:MM:SS", a space, then the
// entry; colour codes are always included.
class ConsoleLog {
 public:
  ConsoleLog(int fd, std::chrono::milliseconds slow_threshold)
      : fd_(fd), slow_threshold_(slow_threshold) {}

  // A finished statement: logged when it failed or ran longer than the slow
  // threshold. rows < 0 is written as "-".
  void Trace(std::source_location where, std::chrono::nanoseconds elapsed, std::int64_t rows,
             std::string_view sql, const Args& args, const Error& err) const;
  // An error of the layer outside a statement, such as a failed open.
  void LayerError(std::source_location where, std::string_view message) const;

 private:
  void Write(std::string entry) const;

  int fd_;
  std::chrono::milliseconds slow_threshold_;
};

// Writes one line of the client's connection faults to fd:
// "[mysql] YYYY/MM/DD HH:MM:SS file:line: message".
void WriteClientFault(int fd, std::source_location where, std::string_view message);

}  // namespace morla::db
