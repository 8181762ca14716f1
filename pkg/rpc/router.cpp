#include "pkg/rpc/router.h"

#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/logger/logger.h"
#include "pkg/logger/stack_trace.h"

namespace morla::rpc {

namespace asio = boost::asio;

void Router::Register(std::string method, HandlerFunc handler) {
  auto entry = std::make_shared<const HandlerFunc>(std::move(handler));
  std::unique_lock lock(mu_);
  handlers_[std::move(method)] = std::move(entry);
}

namespace {

// Sends the answer to a call and logs a failure to send it.
asio::awaitable<void> Answer(RpcConnection& conn, const RpcRequest& req, HandlerResult result) {
  if (result.rpc_error) {
    Error err = co_await conn.ReplyWithError(req.id, std::move(*result.rpc_error));
    if (err) logger::Error("Failed to reply error: ", err);
  } else if (result.error) {
    RpcError e{kCodeInternalError, result.error.Text(), std::nullopt};
    Error err = co_await conn.ReplyWithError(req.id, std::move(e));
    if (err) logger::Error("Failed to reply error: ", err);
  } else {
    Error err = co_await conn.Reply(req.id, std::move(result.result));
    if (err) logger::Error("Failed to reply success: ", err);
  }
}

// The text of a failure caught by the guard.
std::string FailureText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

asio::awaitable<void> Router::Handle(RpcConnection& conn, const RpcRequest& req) {
  std::shared_ptr<const HandlerFunc> handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(req.method);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    if (req.notification) co_return;
    RpcError e{kCodeMethodNotFound, "method not found: " + req.method, std::nullopt};
    Error err = co_await conn.ReplyWithError(req.id, std::move(e));
    if (err) logger::Error("Failed to reply method not found: ", err);
    co_return;
  }

  // The failure guard: anything thrown by the handler is logged with a stack
  // trace and answered as an internal error; the read loop goes on. The
  // handler runs through co_spawn so that a throw comes back as a value:
  // letting an exception unwind through co_await is fragile with g++ 12.
  // Error objects are built in named locals before they are awaited on: g++ 12
  // destroys braced temporaries of a co_await expression twice.
  HandlerResult result;
  std::exception_ptr thrown;
  std::optional<asio::awaitable<HandlerResult>> task;
  try {
    task.emplace((*handler)(conn, req));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (task) {
    auto executor = co_await asio::this_coro::executor;
    std::tie(thrown, result) =
        co_await asio::co_spawn(executor, std::move(*task), asio::as_tuple(asio::use_awaitable));
  }
  const bool failed = thrown != nullptr;
  const std::string failure = failed ? FailureText(thrown) : std::string();
  if (failed) {
    logger::Error(logger::Sprintf("Panic in handler for %s: %v\nStack: %s", req.method, failure,
                                  logger::StackTraceText()));
    if (!req.notification) {
      RpcError e{kCodeInternalError, "internal error: " + failure, std::nullopt};
      co_await conn.ReplyWithError(req.id, std::move(e));
    }
    co_return;
  }
  if (req.notification) co_return;
  co_await Answer(conn, req, std::move(result));
}

}  // namespace morla::rpc
