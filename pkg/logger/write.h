#pragma once

#include <string_view>

namespace morla::logger {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR. Every console
// writer of the process (log records, request log lines, database statements, panic
// reports) goes through here and writes alone, so that no line is split by another
// writer's line or written over by it. A failed write drops the rest: logging never
// fails its caller.
void WriteWhole(int fd, std::string_view bytes);

}  // namespace morla::logger
