#pragma once

// RpcConnection: one JSON-RPC 2.0 link over a TCP stream, plain or inside TLS,
// usable from either end (the server's accepted agent sockets and an agent that
// dialled out).
//
//   auto conn = RpcConnection::Create(std::move(socket), handler);
//   auto tls_conn = RpcConnection::Create(std::move(socket), std::move(ssl), handler);
//   protocol::OSInfoResponse info;
//   Error err = co_await conn->Call(protocol::kMethodOSInfo, &info);
//   co_await conn->WaitDisconnect();
//
// Create starts the read loop at once. The read loop reads frames through a
// 4096-byte buffer, hands every request and notification to the handler one at
// a time (the next message is read only after the handler has returned, so a
// handler must never call its own connection and wait for the answer), and
// matches responses to pending calls by id. Calls get numeric ids 0, 1, 2, ...
// A waiting caller is a suspended coroutine holding no lock. Frames leave whole
// and in order: one writer task drains a queue.
//
// Limits (Options): a call that gets no answer within the call timeout fails
// with "call timeout"; a frame announcing a body above the frame limit ends the
// connection like any other bad frame, before its body is read. A call also
// ends at once, with "call cancelled", when the operation awaiting it is
// cancelled (terminal or partial per-operation cancellation). A call that ends
// either way leaves the pending table; its answer, should it come, is ignored
// like any answer to an unknown id.
//
// The connection ends on the first read failure (end of stream, socket error,
// bad frame, protocol error) or on Close(). Ending completes every pending
// call with the connection-closed error, writes a line to standard error
// unless the peer simply closed the stream, fires the disconnect signal and
// closes the socket. Afterwards every call and reply fails at once with the
// connection-closed error.
//
// TLS: the connection is given the SSL object of a finished handshake over the
// same socket (pkg/rpc/tls_io.h) and reads and writes through it; the frames inside
// are the same bytes. The stream is chosen by one test of that pointer per read and
// per batch of writes: the plain path makes no virtual call and no allocation of its
// own, and keeps writing straight to the socket. A peer that closes the TCP
// connection without TLS's close_notify has closed the stream like one that sends
// it (no line on standard error).
//
// Thread safety: every public member may be called from any thread. The
// connection must not outlive the io_context of its socket.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/failure.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/one_shot.h"
#include "pkg/rpc/tls_io.h"

namespace morla::rpc {

class RpcConnection;

// Receives the requests and notifications of a connection, one at a time, on
// the connection's read loop.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual boost::asio::awaitable<void> Handle(RpcConnection& conn, const RpcRequest& req) = 0;
};

// The error every operation on an ended connection fails with (kind closed).
inline constexpr std::string_view kConnectionClosedText = "connection closed";
Error ConnectionClosedError();
bool IsConnectionClosed(const Error& err);

// The errors of a call that got no answer in time (kind timeout), and of one
// whose caller went (kind cancelled).
inline constexpr std::string_view kCallTimeoutText = "call timeout";
inline constexpr std::string_view kCallCancelledText = "call cancelled";
Error CallTimeoutError();
Error CallCancelledError();
bool IsCallTimeout(const Error& err);
bool IsCallCancelled(const Error& err);

// The kind of a call answered with an error object, by its code: protocol for
// -32700 and -32600 (the peer could not read the call), not found for -32601,
// invalid input for -32602, internal for every other code.
ErrorKind RpcErrorKind(std::int64_t code);
// "rpc error N: message", of that kind.
Error RpcCallError(const RpcError& error);

// The limits of a connection unless its creator gives others.
inline constexpr std::chrono::seconds kDefaultCallTimeout{60};
inline constexpr std::uint64_t kDefaultMaxFrameBytes = std::uint64_t{256} << 20;

// The limits of one connection.
struct ConnectionOptions {
  // How long a call waits for its answer; zero waits until the connection ends.
  std::chrono::milliseconds call_timeout = kDefaultCallTimeout;
  // The largest frame body the peer may send; 0 takes every 32-bit length.
  std::uint64_t max_frame_bytes = kDefaultMaxFrameBytes;
};

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Options = ConnectionOptions;

  // Wraps a connected socket (it is moved onto a strand of its executor) and
  // starts the read loop. `handler` may be null: requests are then dropped.
  // `remote` is the peer's address as the accept reported it; without it the
  // socket is asked, which fails once a peer has reset the connection.
  static std::shared_ptr<RpcConnection> Create(
      Socket socket, std::shared_ptr<RequestHandler> handler,
      std::optional<boost::asio::ip::tcp::endpoint> remote = std::nullopt, Options options = {});
  // The same over TLS: `tls` is the SSL object whose handshake has completed over
  // `socket` (not null).
  static std::shared_ptr<RpcConnection> Create(
      Socket socket, SslPtr tls, std::shared_ptr<RequestHandler> handler,
      std::optional<boost::asio::ip::tcp::endpoint> remote = std::nullopt, Options options = {});
  ~RpcConnection();

  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Sends a call and waits for its response. `params` is encoded JSON
  // (nullopt: no "params" member). On success `*result` (when not null) holds
  // the response's "result" value. Fails with the agent's error object as
  // "rpc error N: message" (RpcCallError), with a write error (kind
  // unavailable), with the connection-closed error, with "call timeout" or
  // "call cancelled", or with a result that cannot be decoded (kind protocol).
  boost::asio::awaitable<Error> CallRaw(std::string method, std::optional<std::string> params,
                                        boost::json::value* result);

  // A call's result as it arrived: its text (decoded by the caller; it shares the
  // frame it came in) or a tree; neither when the answer had none.
  struct Answer {
    std::optional<SharedText> text;
    std::optional<boost::json::value> tree;
  };
  boost::asio::awaitable<Error> CallAnswer(std::string method, std::optional<std::string> params,
                                           Answer* result);

  // Typed calls: the params record is encoded first (an encoding failure fails
  // the call before anything is sent); the result is decoded into `*result`
  // when given (a null result leaves it unchanged; a decoding error fails the
  // call).
  template <class R>
  boost::asio::awaitable<Error> Call(std::string method, R* result);
  template <class P, class R>
  boost::asio::awaitable<Error> Call(std::string method, P params, R* result);

  // Sends a notification (no id, no answer). Agents use it; the server never
  // sends notifications.
  boost::asio::awaitable<Error> Notify(std::string method, std::optional<std::string> params);

  // Answers a request with its id echoed unchanged. `result` is encoded JSON;
  // empty means null.
  boost::asio::awaitable<Error> Reply(RpcId id, std::string result);
  template <class T>
  boost::asio::awaitable<Error> ReplyValue(RpcId id, const T& value);
  boost::asio::awaitable<Error> ReplyWithError(RpcId id, RpcError error);

  // Writes bytes exactly as given, in order with the frames. For tools and
  // tests that need to put arbitrary data on the wire.
  boost::asio::awaitable<Error> WriteRaw(std::string bytes);

  // Returns once the connection has ended; any number of tasks may wait.
  boost::asio::awaitable<void> WaitDisconnect();
  bool Ended() const;

  // Ends the connection from this side (agents and tests; the server never
  // closes an agent's connection itself). The read loop stops without a line
  // on standard error.
  void Close();

  // The peer's address as "ip:port" ("[ip]:port" for IPv6), IPv4-mapped
  // addresses shown as IPv4.
  const std::string& RemoteAddress() const { return remote_; }

  // The TLS session of the connection, or null on a plain one: for what the
  // handshake settled (the peer's certificate), never to read or write.
  SSL* Tls() const { return tls_.get(); }

 private:
  struct Outcome;
  struct Pending;
  struct OutFrame;
  struct CallTimer;
  friend boost::asio::awaitable<void> ReadLoop(std::shared_ptr<RpcConnection> self);
  friend boost::asio::awaitable<void> WriteLoop(std::shared_ptr<RpcConnection> self);

  RpcConnection(Socket socket, SslPtr tls, std::shared_ptr<RequestHandler> handler,
                std::optional<boost::asio::ip::tcp::endpoint> remote, Options options);

  boost::asio::awaitable<Error> Send(std::string frame);
  void Enqueue(OutFrame frame);  // state lock held
  void HandleResponse(RpcResponse resp);
  // Drops a call that ended without its answer: its pending entry and, when it
  // has not gone out yet, its frame.
  void Forget(std::uint64_t id, const std::shared_ptr<Pending>& call);
  void End(const Failure& why);
  void Ignored(const ResponseId& id);

  Socket socket_;
  SslPtr tls_;  // null on a plain connection
  std::shared_ptr<RequestHandler> handler_;
  const Options options_;
  std::string remote_;
  Event disconnected_;

  // State lock: pending calls, id counter, ended flag, write queue.
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t seq_ = 0;
  bool ended_ = false;
  bool closing_ = false;
  std::deque<OutFrame> queue_;
  bool writing_ = false;

  char read_buf_[4096];
};

// ---- template members ----

// Decodes a call's result into a record: by the record's own fast decoder when it has
// one (TryFastDecodeAnswer, found in the record's namespace) and it takes the text,
// else straight from the text when the record can be streamed, else through a tree.
// A null or absent result leaves it unchanged.
// Running out of memory on the way is a decoding error of the call. Every
// decoding error is of kind protocol: the peer's answer does not fit the call.
template <class R>
Error DecodeAnswer(const RpcConnection::Answer& a, R& out) {
  Error err;
  try {
    if (a.text) {
      if constexpr (requires { TryFastDecodeAnswer(std::string_view(), std::declval<R&>()); }) {
        if (TryFastDecodeAnswer(a.text->text, out)) return Error();
      }
      if constexpr (json::Streamable<R>) {
        err =
            json::DecodeFirstStreaming(a.text->text, out, &json::AppendRepairedUtf8, kMaxJsonDepth);
      } else {
        auto tree = ParseResultText(a.text->text);
        err = tree.err ? std::move(tree.err) : json::DecodeValue(tree.value, out);
      }
    } else if (a.tree) {
      err = json::DecodeValue(*a.tree, out);
    }
  } catch (const std::exception& e) {
    err = Error(std::string("cannot decode result: ") + e.what());
  }
  return std::move(err).WithKind(ErrorKind::kProtocol);
}

template <class R>
boost::asio::awaitable<Error> RpcConnection::Call(std::string method, R* result) {
  Answer a;
  Error err = co_await CallAnswer(std::move(method), std::nullopt, result ? &a : nullptr);
  if (err) co_return err;
  if (result) co_return DecodeAnswer(a, *result);
  co_return Error();
}

template <class P, class R>
boost::asio::awaitable<Error> RpcConnection::Call(std::string method, P params, R* result) {
  Error enc;
  std::string text = json::Encode(params, &enc);
  if (enc) co_return enc;
  Answer a;
  Error err = co_await CallAnswer(std::move(method), std::move(text), result ? &a : nullptr);
  if (err) co_return err;
  if (result) co_return DecodeAnswer(a, *result);
  co_return Error();
}

template <class T>
boost::asio::awaitable<Error> RpcConnection::ReplyValue(RpcId id, const T& value) {
  Error enc;
  std::string text = json::Encode(value, &enc);
  if (enc) co_return enc;
  co_return co_await Reply(std::move(id), std::move(text));
}

}  // namespace morla::rpc
