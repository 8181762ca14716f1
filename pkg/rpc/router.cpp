#include "pkg/rpc/router.h"

#include <exception>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "pkg/logger/logger.h"

namespace morla::rpc {

namespace asio = boost::asio;

void Router::Register(std::string method, HandlerFunc handler) {
  auto entry = std::make_shared<const HandlerFunc>(std::move(handler));
  std::unique_lock lock(mu_);
  handlers_[std::move(method)] = std::move(entry);
}

namespace {

std::string StackTrace() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

// Sends the answer to a call and logs a failure to send it.
asio::awaitable<void> Answer(RpcConnection& conn, const RpcRequest& req, HandlerResult result) {
  if (result.rpc_error) {
    Error err = co_await conn.ReplyWithError(req.id, std::move(*result.rpc_error));
    if (err) logger::Error("Failed to reply error: ", err);
  } else if (result.error) {
    Error err =
        co_await conn.ReplyWithError(req.id, RpcError{kCodeInternalError, result.error.Text(), {}});
    if (err) logger::Error("Failed to reply error: ", err);
  } else {
    Error err = co_await conn.Reply(req.id, std::move(result.result));
    if (err) logger::Error("Failed to reply success: ", err);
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
    Error err = co_await conn.ReplyWithError(
        req.id, RpcError{kCodeMethodNotFound, "method not found: " + req.method, {}});
    if (err) logger::Error("Failed to reply method not found: ", err);
    co_return;
  }

  // The failure guard: anything thrown by the handler is logged with a stack
  // trace and answered as an internal error; the read loop goes on.
  HandlerResult result;
  std::string failure;
  bool failed = false;
  try {
    result = co_await (*handler)(conn, req);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  if (failed) {
    logger::Error(logger::Sprintf("Panic in handler for %s: %v\nStack: %s", req.method, failure,
                                  StackTrace()));
    if (!req.notification) {
      co_await conn.ReplyWithError(req.id,
                                   RpcError{kCodeInternalError, "internal error: " + failure, {}});
    }
    co_return;
  }
  if (req.notification) co_return;
  co_await Answer(conn, req, std::move(result));
}

}  // namespace morla::rpc
