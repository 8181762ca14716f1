/*
 * Parks waiting coroutines on a timer set to the farthest time point, and wakes them by cancelling
 * it.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::proxy {

// A one-shot signal between the coroutines of one exchange (same strand).
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  // Cancelling wakes only waits already pending; the flag lets a later Wait return at once.
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }
  // The tuple form delivers the cancellation as an error code instead of throwing.
  boost::asio::awaitable<void> Wait() {
    while (!set_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace morla::proxy
