/*
 * Sends HTTP requests to other servers and keeps finished connections in a pool per address for
 * reuse. Request takes an idle connection or has Open resolve and connect a new one, passes it to
 * Exchange for one write and one read, and gives it back after a 200 answer that allows
 * keep-alive. One absolute deadline, fixed when the request starts, bounds all these steps,
 * including a second attempt after a reused connection fails as closed. The pool sits in a shared
 * State that running requests hold, so it can outlive the Client.
 */
#include "cli/server/service/peers/client.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "cli/server/service/peers/wire.h"

namespace morla::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes awaited operations return their error code as the first tuple element instead of throwing,
// so each failure can be turned into an Error where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The buffer belongs to the stream: a read may take in bytes beyond the current answer, and the
// next read on this connection must start with them.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

// "host:port" or "[v6]:port" split in two; false when it has no port.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  // Searches from the end because a v6 address has colons of its own: "[::1]:7072" gives "[::1]"
  // and "7072", and the brackets are then stripped to leave "::1". An address such as "host:" is
  // refused for its empty port.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

}  // namespace

struct Client::State {
  asio::any_io_executor ex;
  ClientOptions options;
  std::mutex mu;  // guards idle and closed
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  bool closed = false;

  std::unique_ptr<Conn> TakeIdle(const std::string& address) {
    std::lock_guard lock(mu);
    auto it = idle.find(address);
    // A list emptied by earlier calls stays in the map, so finding the address does not mean there
    // is a connection.
    if (it == idle.end() || it->second.empty()) return nullptr;
    // Takes the connection given back last, the one that has been idle for the shortest time.
    std::unique_ptr<Conn> c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }

  void GiveBack(const std::string& address, std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    // A request that was running during Close ends up here. Its connection is not stored but
    // destroyed with `c`, so the pool stays empty once closed.
    if (closed) return;
    std::vector<std::unique_ptr<Conn>>& list = idle[address];
    // With a limit of 8, a ninth connection for the same address is not kept and closes when `c`
    // is destroyed.
    if (list.size() < options.max_idle_per_peer) list.push_back(std::move(c));
  }
};

namespace {

// Opens a connection to `address` within the connect limit.
asio::awaitable<Result<std::unique_ptr<Conn>>> Open(
    std::shared_ptr<Client::State> state, std::string address,
    std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Result<std::unique_ptr<Conn>> out;
  std::string host;
  std::string port;
  if (!SplitAddress(address, host, port)) {
    out.err = Error(ErrorKind::kUnavailable, "invalid address " + address);
    co_return out;
  }
  // The earlier limit wins: with a connect limit of 3 s, a 65 s request gets 3 s to connect and a
  // 1 s request gets 1 s.
  const auto connect_deadline =
      std::min(deadline, std::chrono::steady_clock::now() + state->options.connect_timeout);
  tcp::resolver resolver(state->ex);
  asio::steady_timer timer(state->ex, connect_deadline);
  // The stream's expiry does not cover name lookup, so the lookup races a timer. Neither side
  // throws, so an error code also counts as finishing; index 0 means the resolver finished first,
  // with or without success.
  auto resolved = co_await (resolver.async_resolve(host, port, kTuple) || timer.async_wait(kTuple));
  if (resolved.index() != 0) {
    out.err = Error(ErrorKind::kUnavailable, "resolve " + address + ": timeout");
    co_return out;
  }
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) {
    out.err = Error(ErrorKind::kUnavailable, "resolve " + address + ": " + rec.message());
    co_return out;
  }
  auto conn = std::make_unique<Conn>(state->ex);
  // Lookup and connect share one limit: after a lookup of 2 s out of 3 s, 1 s is left for
  // connecting.
  conn->stream.expires_at(connect_deadline);
  auto [cec, ep] = co_await conn->stream.async_connect(results, kTuple);
  if (cec) {
    out.err = Error(ErrorKind::kUnavailable, "connect " + address + ": " + cec.message());
    co_return out;
  }
  boost::system::error_code ignored;
  // Sends small requests without waiting to fill a packet. The connection works without the
  // option, so a failure to set it is ignored.
  conn->stream.socket().set_option(tcp::no_delay(true), ignored);
  out.value = std::move(conn);
  co_return out;
}

// One exchange on an open connection. `sent` tells whether the request went out.
asio::awaitable<Error> Exchange(std::shared_ptr<Client::State> state, Conn& conn,
                                const bhttp::request<bhttp::string_body>& req,
                                std::chrono::steady_clock::time_point deadline, bool& sent,
                                bool& keep, std::string& body) {
  // The connection, the request and the output parameters are references into the caller's frame,
  // so the caller must stay suspended until this coroutine ends, as Request does by awaiting it
  // directly.
  sent = false;
  keep = false;
  conn.stream.expires_at(deadline);
  // An operation that fails once the deadline has passed ended by the time
  // limit, whatever error the stream gives for it (a timeout, or the
  // cancellation that carries it).
  const auto past_deadline = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  auto [wec, wn] = co_await bhttp::async_write(conn.stream, req, kTuple);
  if (wec) {
    const bool timed_out = wec == beast::error::timeout || past_deadline();
    co_return Error(timed_out ? ErrorKind::kTimeout : ErrorKind::kClosed, wec.message());
  }
  sent = true;
  bhttp::response_parser<bhttp::string_body> parser;
  // Limits have to be set before the read, because the parser checks them as the data comes in.
  parser.body_limit(state->options.max_answer_bytes);
  parser.header_limit(64 * 1024);
  auto [rec, rn] = co_await bhttp::async_read(conn.stream, conn.buffer, parser, kTuple);
  if (rec) {
    // Tested before the size limit, so an answer that fails after the deadline counts as a timeout
    // whatever the error was.
    if (rec == beast::error::timeout || past_deadline()) {
      co_return Error(ErrorKind::kTimeout, "timeout");
    }
    if (rec == bhttp::error::body_limit) {
      co_return Error(ErrorKind::kProtocol, "answer over the size limit");
    }
    co_return Error(ErrorKind::kClosed, rec.message());
  }
  bhttp::response<bhttp::string_body> res = parser.release();
  // False when the server asks to close the connection; the caller then lets it go instead of
  // pooling it.
  keep = res.keep_alive();
  if (res.result_int() != 200) {
    co_return Error(ErrorKind::kProtocol, "status " + std::to_string(res.result_int()));
  }
  body = std::move(res.body());
  co_return Error();
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(executor);
  state_->options = std::move(options);
}

// Closing is explicit because a running request may still hold the State, and dropping the
// Client's pointer would then leave the idle connections open.
Client::~Client() { Close(); }

void Client::Close() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Swapped out under the lock and destroyed after it is released, so closing sockets does not
    // hold up other requests.
    idle.swap(state_->idle);
  }
  // The idle streams are closed as they are destroyed here: none has an operation
  // in progress.
}

asio::awaitable<Result<std::string>> Client::Request(std::string address, bhttp::verb method,
                                                     std::string target, std::string body,
                                                     std::chrono::milliseconds timeout) const {
  // Keeps the options and the pool alive if the Client is destroyed while this request is
  // suspended. The Client must still exist when the coroutine first runs, since this line reads
  // its member.
  std::shared_ptr<State> state = state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, address);
  req.set(std::string(kSecretHeader), state->options.secret);
  req.set(bhttp::field::content_type, "application/json");
  req.keep_alive(true);
  req.body() = std::move(body);
  // Sets the length header from the body, so it has to follow the assignment of the body.
  req.prepare_payload();

  Result<std::string> out;
  // A kept connection the server has closed in the meantime fails before the
  // request is read: the request goes once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> conn = state->TakeIdle(address);
    const bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<Conn>> opened = co_await Open(state, address, deadline);
      if (opened.err) {
        out.err = std::move(opened.err);
        co_return out;
      }
      conn = std::move(opened.value);
    }
    bool sent = false;
    bool keep = false;
    std::string answer;
    // The request is only read here, so a second attempt can send the same object again.
    Error err = co_await Exchange(state, *conn, req, deadline, sent, keep, answer);
    if (!err) {
      if (keep) {
        // Removes this request's deadline from the stream before it goes idle; the next Exchange
        // sets its own.
        conn->stream.expires_never();
        state->GiveBack(address, std::move(conn));
      }
      out.value = std::move(answer);
      co_return out;
    }
    // Only a reused connection that failed as closed leads to another attempt. Timeouts, protocol
    // errors and failures on a new connection are final.
    if (reused && err.Is(ErrorKind::kClosed) && std::chrono::steady_clock::now() < deadline) {
      continue;
    }
    out.err = std::move(err);
    co_return out;
  }
  // Reached when both attempts took an idle connection and both failed as closed.
  out.err = Error(ErrorKind::kClosed, "connection closed");
  co_return out;
}

}  // namespace morla::peers
