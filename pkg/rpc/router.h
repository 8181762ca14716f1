#pragma once

// Router: the method table that serves the requests agents send on their
// connections, and DecodeParams for handlers.
//
// Handlers are coroutines:
//
//   boost::asio::awaitable<rpc::HandlerResult> HandleThing(rpc::RpcConnection& conn,
//                                                         const rpc::RpcRequest& req);
//   router.Register("area.thing", HandleThing);
//
// They run on the read loop of the connection that received the request, one
// request at a time per connection, so a handler must never call its own
// connection and wait for the answer. `conn` and `req` stay valid until the
// handler returns. For a call the router sends the handler's result (null when
// it returned HandlerResult::Null()), its RpcError unchanged, or any other
// error as -32603 with the error's text; for a notification it sends nothing.
// A handler that throws is logged with its stack trace ("Panic in handler for
// ...") and a call gets -32603 "internal error: ..."; the connection goes on.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/message.h"

namespace morla::rpc {

// What a handler returns: a result (encoded JSON; empty means null), or an
// error object sent unchanged, or any other error.
struct HandlerResult {
  std::string result;
  std::optional<RpcError> rpc_error;
  Error error;

  static HandlerResult Null() { return {}; }
  // Encodes `value`; a value that cannot be encoded becomes an error.
  template <class T>
  static HandlerResult Value(const T& value) {
    HandlerResult r;
    r.result = json::Encode(value, &r.error);
    return r;
  }
  static HandlerResult Fail(RpcError e) {
    HandlerResult r;
    r.rpc_error = std::move(e);
    return r;
  }
  static HandlerResult Fail(Error e) {
    HandlerResult r;
    r.error = std::move(e);
    return r;
  }
};

using HandlerFunc =
    std::function<boost::asio::awaitable<HandlerResult>(RpcConnection&, const RpcRequest&)>;

class Router : public RequestHandler {
 public:
  // Enters a handler under a method name (compared byte for byte), replacing
  // any handler entered before under that name.
  void Register(std::string method, HandlerFunc handler);

  boost::asio::awaitable<void> Handle(RpcConnection& conn, const RpcRequest& req) override;

 private:
  std::unordered_map<std::string, std::shared_ptr<const HandlerFunc>> handlers_;
  mutable std::shared_mutex mu_;
};

// Params decoded into a record: `value` is empty when the request had no
// params member; `err` is set (-32602 "invalid params: ...") when they do not
// decode. Params of null give a record of zero values.
template <class T>
struct DecodedParams {
  std::optional<T> value;
  std::optional<RpcError> err;
};

template <class T>
DecodedParams<T> DecodeParams(const RpcRequest& req) {
  DecodedParams<T> out;
  if (!req.params) return out;
  T value{};
  // The record's own fast decoder first (TryFastDecodeParams, found in its namespace).
  if constexpr (requires { TryFastDecodeParams(std::string_view(), std::declval<T&>()); }) {
    if (TryFastDecodeParams(*req.params, value)) {
      out.value = std::move(value);
      return out;
    }
  }
  Error e = json::Decode(*req.params, value);
  if (e) {
    out.err = RpcError{kCodeInvalidParams, "invalid params: " + e.Text(), std::nullopt};
    return out;
  }
  out.value = std::move(value);
  return out;
}

}  // namespace morla::rpc
