#include "cli/server/http/handler/workflow_timed_socket.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace morla::handler {

namespace asio = boost::asio;

// Shared with the timer's handler, which may run after the limit is gone.
struct WaitLimit::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::uint64_t generation = 0;  // a handler of an earlier wait does nothing
  asio::ip::tcp::socket* socket = nullptr;
  bool expired = false;  // the wait in progress ran out of time
  bool fired = false;    // some wait ran out of time
};

WaitLimit::WaitLimit(const asio::any_io_executor& ex, WaitDuration limit)
    : limit_(limit), state_(std::make_shared<State>(ex)) {}

WaitLimit::~WaitLimit() {
  ++state_->generation;
  state_->socket = nullptr;
  state_->timer.cancel();
}

void WaitLimit::Start(asio::ip::tcp::socket& socket) {
  if (limit_ <= WaitDuration::zero()) return;
  auto st = state_;
  st->socket = &socket;
  st->expired = false;
  const std::uint64_t generation = ++st->generation;
  st->timer.expires_after(limit_);
  st->timer.async_wait([st, generation](boost::system::error_code ec) {
    if (ec || st->generation != generation || st->socket == nullptr) return;
    st->expired = true;
    st->fired = true;
    boost::system::error_code ignored;
    st->socket->cancel(ignored);
  });
}

bool WaitLimit::Fired() const { return state_->fired; }

bool WaitLimit::Stop() {
  if (limit_ <= WaitDuration::zero()) return false;
  ++state_->generation;
  state_->socket = nullptr;
  state_->timer.cancel();
  return std::exchange(state_->expired, false);
}

}  // namespace morla::handler
