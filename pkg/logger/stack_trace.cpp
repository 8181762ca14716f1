#include "pkg/logger/stack_trace.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <mutex>

namespace morla::logger {

namespace asio = boost::asio;

namespace {

// One symbolizer state for the process, shared by every thread and guarded by
// this lock: the library otherwise builds one per thread, each holding its own
// copy of the program's debug tables (tens of MiB with debug information).
std::mutex symbolize_mu;

std::string Render(const boost::stacktrace::stacktrace& trace) {
  std::lock_guard lock(symbolize_mu);
  return boost::stacktrace::to_string(trace);
}

asio::thread_pool& RenderThread() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<std::string> RenderTask(boost::stacktrace::stacktrace trace) {
  co_return Render(trace);
}

}  // namespace

std::string StackTraceText() {
  boost::stacktrace::stacktrace trace;  // capturing needs no lock
  return Render(trace);
}

asio::awaitable<std::string> StackTraceTextAsync() {
  boost::stacktrace::stacktrace trace;
  co_return co_await asio::co_spawn(RenderThread(), RenderTask(std::move(trace)),
                                    asio::use_awaitable);
}

}  // namespace morla::logger
