#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace morla::logger {

// The calling thread's stack as text, one frame per line with function names
// and, where debug information has them, source lines. The first call reads the
// program's debug tables (up to seconds for a large binary): not for I/O threads.
std::string StackTraceText();

// The calling task's stack, captured here and rendered on a thread of the
// logger's own, so that the I/O thread is free meanwhile.
boost::asio::awaitable<std::string> StackTraceTextAsync();

}  // namespace morla::logger
