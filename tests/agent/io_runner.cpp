#include "tests/agent/io_runner.h"

namespace morla::test {

IoRunner::IoRunner(int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRunner::~IoRunner() { Stop(); }

void IoRunner::Stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace morla::test
