#pragma once

// Awaitable one-shot signals for coroutines on any executor. Completing never
// blocks and may happen on any thread; a waiter is resumed through its own
// executor, never inline in the completer. A waiter still parked when its
// execution context is destroyed is destroyed with the context.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::rpc {

namespace detail {

// A handler parked in a signal, outside the io_context's own queues.
class Parked {
 public:
  virtual ~Parked() = default;
  // Takes the handler out for destruction; null when it is gone already.
  virtual std::shared_ptr<void> TakeLocked() = 0;
};

// The handlers parked on one execution context. When the context is destroyed
// with coroutines still waiting on a signal, those coroutines are destroyed
// with it, as its own pending operations are: a coroutine that owns the signal
// it waits on would otherwise keep itself alive.
class ParkedHandlers final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedHandlers;
  inline static boost::asio::execution_context::id id;

  struct State {
    std::mutex mu;
    bool shut = false;
    std::unordered_set<Parked*> parked;
  };

  explicit ParkedHandlers(boost::asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<State>()) {}

  static std::shared_ptr<State> For(boost::asio::execution_context& ctx) {
    return boost::asio::use_service<ParkedHandlers>(ctx).state_;
  }

 private:
  void shutdown() override {
    for (;;) {
      std::vector<std::shared_ptr<void>> dropped;
      {
        std::lock_guard lock(state_->mu);
        for (Parked* p : state_->parked) {
          if (auto h = p->TakeLocked()) dropped.push_back(std::move(h));
        }
        state_->parked.clear();
        if (dropped.empty()) {
          state_->shut = true;
          return;
        }
      }
      // Destroyed outside the lock: a coroutine's frames may own other signals.
      dropped.clear();
    }
  }

  std::shared_ptr<State> state_;
};

// A stored completion handler that resumes its waiter with a value.
template <class... Args>
class Waiter : public Parked {
 public:
  virtual void Post(Args... args) = 0;
};

template <class Handler, class... Args>
class WaiterFor final : public Waiter<Args...> {
 public:
  explicit WaiterFor(Handler h) : h_(std::move(h)) {
    auto ex = boost::asio::get_associated_executor(*h_);
    registry_ = ParkedHandlers::For(boost::asio::query(
        ex, boost::asio::execution::context_as<boost::asio::execution_context&>));
    std::lock_guard lock(registry_->mu);
    if (!registry_->shut) registry_->parked.insert(this);
  }
  ~WaiterFor() override {
    std::lock_guard lock(registry_->mu);
    registry_->parked.erase(this);
  }

  void Post(Args... args) override {
    std::optional<Handler> h;
    {
      std::lock_guard lock(registry_->mu);
      if (h_) {
        h.emplace(std::move(*h_));
        h_.reset();
      }
      registry_->parked.erase(this);
    }
    if (!h) return;  // destroyed with its context
    auto ex = boost::asio::get_associated_executor(*h);
    boost::asio::post(ex, boost::asio::append(std::move(*h), std::move(args)...));
  }

  std::shared_ptr<void> TakeLocked() override {
    if (!h_) return nullptr;
    auto out = std::make_shared<Handler>(std::move(*h_));
    h_.reset();
    return out;
  }

 private:
  std::optional<Handler> h_;
  std::shared_ptr<ParkedHandlers::State> registry_;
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
  // Returns false when the one-shot was already completed (or its waiter
  // cancelled): the value is then dropped.
  bool Complete(T value) { return Finish(core_, std::move(value)); }

  // Waits for the value; must be awaited at most once.
  boost::asio::awaitable<T> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [core = core_](auto handler) { Park(core, std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // Waits like Wait(), and honours per-operation cancellation of the awaiting
  // coroutine (terminal or partial, as Asio delivers it when the operation that
  // awaits this coroutine is cancelled): the wait then ends at once with
  // `cancelled`, and the one-shot counts as completed.
  boost::asio::awaitable<T> Wait(T cancelled) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [core = core_, cancelled = std::move(cancelled)](auto handler) mutable {
          // Installed before the handler is parked: once parked, a completer on
          // another thread may resume it, and the resumed coroutine clears its slot.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<Canceller>(core, std::move(cancelled));
          Park(core, std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Core {
    std::mutex mu;
    bool done = false;
    std::optional<T> value;
    std::unique_ptr<detail::Waiter<T>> waiter;
  };

  // Installed in the waiter's cancellation slot; the slot's owner destroys it.
  class Canceller {
   public:
    Canceller(std::shared_ptr<Core> core, T cancelled)
        : core_(std::move(core)), cancelled_(std::move(cancelled)) {}
    // Runs inside whoever emits the cancellation: it must not throw.
    void operator()(boost::asio::cancellation_type_t type) noexcept {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial)) ==
          cancellation_type::none) {
        return;
      }
      try {
        Finish(core_, std::move(cancelled_));
      } catch (const std::exception&) {
        // Out of memory while resuming the waiter: it is destroyed instead.
      }
    }

   private:
    std::shared_ptr<Core> core_;
    T cancelled_;
  };

  static bool Finish(const std::shared_ptr<Core>& core, T value) {
    std::unique_lock lock(core->mu);
    if (core->done) return false;
    core->done = true;
    if (!core->waiter) {
      core->value.emplace(std::move(value));
      return true;
    }
    auto w = std::move(core->waiter);
    lock.unlock();
    w->Post(std::move(value));
    return true;
  }

  // Parks the handler, or resumes it at once with a value already there.
  template <class Handler>
  static void Park(const std::shared_ptr<Core>& core, Handler handler) {
    auto w = detail::MakeWaiter<T>(std::move(handler));
    std::unique_lock lock(core->mu);
    if (core->value) {
      T v = std::move(*core->value);
      core->value.reset();
      lock.unlock();
      w->Post(std::move(v));
      return;
    }
    core->waiter = std::move(w);
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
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
    // A waiter that cannot be resumed (out of memory) is destroyed, not left behind.
    for (auto& w : waiters) {
      try {
        w->Post();
      } catch (const std::exception&) {
      }
    }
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
