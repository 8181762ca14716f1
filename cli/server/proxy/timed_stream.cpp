#include "cli/server/proxy/timed_stream.h"

#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace morla::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared with the timer's handler, which may run after the limit is gone. One
// timer serves all the waits: Start and Stop only note the wait, and the timer,
// once it fires, either ends the wait in progress or is set again for its
// deadline. So a wait that ends in time costs no timer operation. The mutex
// covers the limit's destruction, which may happen on another thread.
struct WaitLimit::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}

  // With `mu` held.
  void Arm() {
    armed = true;
    timer.expires_at(deadline);
    timer.async_wait([st = self.lock()](boost::system::error_code) {
      if (st) st->OnTimer();
    });
  }

  void OnTimer() {
    std::lock_guard lock(mu);
    armed = false;
    if (gone || socket == nullptr) return;  // no wait in progress: idle until the next
    if (Clock::now() < deadline) {
      Arm();  // the wait in progress began after the timer was set
      return;
    }
    expired = true;
    fired = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
  }

  std::mutex mu;
  std::weak_ptr<State> self;
  asio::steady_timer timer;
  bool armed = false;                       // the timer is set
  bool gone = false;                        // the limit was destroyed
  asio::ip::tcp::socket* socket = nullptr;  // of the wait in progress
  Clock::time_point deadline;
  bool expired = false;  // the wait in progress ran out of time
  bool fired = false;    // some wait ran out of time
};

WaitLimit::WaitLimit(const asio::any_io_executor& ex, WaitDuration limit)
    : limit_(limit), state_(std::make_shared<State>(ex)) {
  state_->self = state_;
}

WaitLimit::~WaitLimit() {
  std::lock_guard lock(state_->mu);
  state_->gone = true;
  state_->socket = nullptr;
  state_->timer.cancel();
}

void WaitLimit::Start(asio::ip::tcp::socket& socket) {
  if (limit_ <= WaitDuration::zero()) return;
  std::lock_guard lock(state_->mu);
  state_->socket = &socket;
  state_->expired = false;
  state_->deadline = Clock::now() + limit_;
  // A timer set for an earlier wait fires no later than this deadline.
  if (!state_->armed) state_->Arm();
}

bool WaitLimit::Stop() {
  if (limit_ <= WaitDuration::zero()) return false;
  std::lock_guard lock(state_->mu);
  state_->socket = nullptr;
  return std::exchange(state_->expired, false);
}

bool WaitLimit::Fired() const {
  if (limit_ <= WaitDuration::zero()) return false;
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

}  // namespace morla::proxy
