#pragma once

// An io_context run by background threads, for tests and benchmarks that
// drive coroutines from a plain thread.

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace morla::test {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2);
  ~IoRunner();  // stops the context and joins the threads
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& Context() { return ctx_; }
  boost::asio::any_io_executor Executor() { return ctx_.get_executor(); }

  // Runs a coroutine on the context and waits for its value; throws
  // std::runtime_error when it takes longer than `timeout`.
  template <class T>
  T Run(boost::asio::awaitable<T> task,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return fut.get();
  }

  void Stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace morla::test
