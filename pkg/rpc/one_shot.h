#pragma once

// Awaitable one-shot signals for coroutines on any executor. Completing never
// blocks and may happen on any thread; a waiter is resumed through its own
// executor, never inline in the completer.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::rpc {

namespace detail {

// A stored completion handler that resumes its waiter with a value.
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Post(Args... args) = 0;
};

template <class Handler, class... Args>
class WaiterFor final : public Waiter<Args...> {
 public:
  explicit WaiterFor(Handler h) : h_(std::move(h)) {}
  void Post(Args... args) override {
    auto ex = boost::asio::get_associated_executor(h_);
    boost::asio::post(ex, boost::asio::append(std::move(h_), std::move(args)...));
  }

 private:
  Handler h_;
};

template <class... Args, class Handler>
std::unique_ptr<Waiter<Args...>> MakeWaiter(Handler h) {
  return std::make_unique<WaiterFor<Handler, Args...>>(std::move(h));
}

}  // namespace detail

// Carries one value to one waiter. Only the first Complete counts.
template <class T>
class OneShot {
 public:
  // Returns false when the one-shot was already completed.
  bool Complete(T value) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    done_ = true;
    if (!waiter_) {
      value_.emplace(std::move(value));
      return true;
    }
    auto w = std::move(waiter_);
    lock.unlock();
    w->Post(std::move(value));
    return true;
  }

  // Waits for the value; must be awaited at most once.
  boost::asio::awaitable<T> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          auto w = detail::MakeWaiter<T>(std::move(handler));
          std::unique_lock lock(mu_);
          if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            w->Post(std::move(v));
            return;
          }
          waiter_ = std::move(w);
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<T> value_;
  std::unique_ptr<detail::Waiter<T>> waiter_;
};

// Fires once and releases any number of waiters together; waiting after it
// fired returns at once.
class Event {
 public:
  void Fire() {
    std::vector<std::unique_ptr<detail::Waiter<>>> waiters;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->Post();
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto w = detail::MakeWaiter<>(std::move(handler));
          std::unique_lock lock(mu_);
          if (fired_) {
            lock.unlock();
            w->Post();
            return;
          }
          waiters_.push_back(std::move(w));
        },
        boost::asio::use_awaitable);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::unique_ptr<detail::Waiter<>>> waiters_;
};

}  // namespace morla::rpc
