#include "pkg/logger/stack_trace.h"

#include <boost/stacktrace.hpp>
#include <mutex>

namespace morla::logger {

namespace {
// One symbolizer state for the process, shared by every thread and guarded by
// this lock: the library otherwise builds one per thread, each holding its own
// copy of the program's debug tables (tens of MiB with debug information).
std::mutex symbolize_mu;
}  // namespace

std::string StackTraceText() {
  boost::stacktrace::stacktrace trace;  // capturing needs no lock
  std::lock_guard lock(symbolize_mu);
  return boost::stacktrace::to_string(trace);
}

}  // namespace morla::logger
