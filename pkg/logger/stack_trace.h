#pragma once

#include <string>

namespace morla::logger {

// The calling thread's stack as text, one frame per line with function names
// and, where debug information has them, source lines.
std::string StackTraceText();

}  // namespace morla::logger
