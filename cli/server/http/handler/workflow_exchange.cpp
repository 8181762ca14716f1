#include "cli/server/http/handler/workflow_exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "cli/server/http/handler/workflow_gzip.h"
#include "cli/server/http/handler/workflow_parser.h"
#include "cli/server/http/handler/workflow_relay.h"
#include "cli/server/http/handler/workflow_rewrite.h"
#include "cli/server/http/handler/workflow_timed_socket.h"
#include "pkg/logger/logger.h"

namespace morla::handler {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr std::uint32_t kResponseHeadLimit = 1 << 20;
// How much of an unsent request body is read and dropped to keep the client's
// connection after a failed forward.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Why an answer was left incomplete when the client stopped taking it.
constexpr std::string_view kClientLost = "write answer body: client connection lost";
constexpr std::string_view kClientTooSlow = "write answer body: i/o timeout";
// The most the client's read buffer holds while the proxy reads the request body:
// Beast bounds neither a chunk line nor the trailers by the head limit.
constexpr std::size_t kClientBufferLimit = (1 << 20) + (64 << 10);
// Bytes of the client's next request that are read (and kept) while watching the
// connection for a close during the answer.
constexpr std::size_t kWatchLimit = 64 << 10;

// A one-shot signal between the coroutines of one exchange (same strand).
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!set_) co_await timer_.async_wait(kTuple);
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Names of a header block with their number of lines, to tell the trailers
// that the parser adds to the same field list once the body has been read.
using FieldCounts = std::unordered_map<std::string, std::size_t>;

std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
  return out;
}

FieldCounts CountFields(const bhttp::fields& f) {
  FieldCounts counts;
  for (const auto& field : f) ++counts[LowerName(field.name_string())];
  return counts;
}

// Trailer lines ("Name: value\r\n") received after the head was counted.
std::string TrailerLines(const bhttp::fields& f, const FieldCounts& head) {
  std::string out;
  FieldCounts seen;
  for (const auto& field : f) {
    std::string name = LowerName(field.name_string());
    auto it = head.find(name);
    std::size_t index = seen[name]++;
    if (it != head.end() && index < it->second) continue;
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  return out;
}

std::string HeaderLines(const bhttp::fields& f) {
  std::string out;
  for (const auto& field : f) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  return out;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string ChunkSize(std::size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::string StatusLine(unsigned code, std::string_view upstream_reason) {
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  bhttp::status st = bhttp::int_to_status(code);
  if (st != bhttp::status::unknown) {
    line.append(bhttp::obsolete_reason(st));
  } else if (!upstream_reason.empty()) {
    line.append(upstream_reason);
  } else {
    line.append("Unknown");
  }
  line += "\r\n";
  return line;
}

// The Connection header that tells the client whether the connection stays.
std::string ConnectionLine(bool client_http11, bool keep_alive) {
  if (client_http11 && !keep_alive) return "Connection: close\r\n";
  if (!client_http11 && keep_alive) return "Connection: keep-alive\r\n";
  return "";
}

bool IsEventStream(const bhttp::fields& f) {
  auto it = f.find(bhttp::field::content_type);
  if (it == f.end()) return false;
  std::string_view v = it->value();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return beast::iequals(v, "text/event-stream");
}

asio::ip::address ClientAddress(const tcp::endpoint& peer) {
  auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

void KeepAlive(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 30;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void CloseSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

bool IsIdempotent(bhttp::verb v) {
  return v == bhttp::verb::get || v == bhttp::verb::head || v == bhttp::verb::options ||
         v == bhttp::verb::trace;
}

using ResponseParser = ProxyResponseParser;

// The state one exchange shares between its coroutines. All of them run on
// the exchange's strand, so plain fields are enough.
struct Exchange {
  Exchange(const asio::any_io_executor& ex, ForwardingClient& f, ProxyTarget t, ProxyStreams s,
           const ProxyLimits& l)
      : strand(ex),
        forwarder(f),
        target(std::move(t)),
        limits(l),
        client(s.client),
        client_io(s.client, ex, l.client_body, l.client_send),
        client_buffer(s.client_buffer),
        head(s.head),
        peer(s.peer),
        on_switched(std::move(s.on_switched)),
        head_limit(ex, l.agent_read),
        reader_done(ex),
        tunnel_done(ex) {}

  asio::any_io_executor strand;
  ForwardingClient& forwarder;
  ProxyTarget target;
  ProxyLimits limits;
  tcp::socket& client;
  TimedSocket client_io;  // the client's socket under the body read and send limits
  beast::flat_buffer& client_buffer;
  bhttp::request_parser<bhttp::empty_body>& head;
  tcp::endpoint peer;
  std::function<void()> on_switched;

  std::optional<ProxyRequestParser> request;
  FieldCounts request_head_fields;
  bool has_body = false;
  bool chunked_upload = false;
  bool expects_continue = false;  // the client waits for "100 Continue" before its body
  bool sent_continue = false;
  ForwardingRoute route;
  OutgoingRequest out;
  std::shared_ptr<UpstreamConnection> upstream;
  std::optional<TimedSocket> upstream_io;  // its socket under the agent's read and send limits
  DialCanceller dial;

  // The wait for the answer's head: its clock runs from the end of the request.
  WaitLimit head_limit;
  bool awaiting_head = false;
  bool request_sent = false;     // the request went out whole, or its upload ended
  std::string upstream_timeout;  // the agent did not take the request in time

  // The client-side reader: streams the request body, then watches for the
  // client going away.
  bool reader_running = false;
  bool stop_reader = false;
  bool body_done = false;      // the whole request body was read and sent on
  bool upload_failed = false;  // sending the body to the agent failed
  bool client_gone = false;
  std::string request_error;    // why the exchange was abandoned from the client side
  unsigned request_status = 0;  // what the client is answered then
  Event reader_done;

  // Protocol switch: the copy from client to agent runs beside the exchange.
  bool tunnel_stop = false;
  Event tunnel_done;

  // The client left or its request broke: stop everything that waits on the agent.
  void Abandon(std::string why, unsigned status = 502) {
    if (request_error.empty()) {
      request_error = std::move(why);
      request_status = status;
    }
    dial.Cancel();
    if (upstream) CloseSocket(upstream->socket);
  }

  // The agent did not take the request in time: give up on it.
  void UpstreamTimedOut(std::string what) {
    if (upstream_timeout.empty()) upstream_timeout = std::move(what);
    if (upstream) CloseSocket(upstream->socket);
  }

  // A new connection to the agent for this exchange.
  void UseUpstream(std::shared_ptr<UpstreamConnection> conn) {
    upstream = std::move(conn);
    upstream_io.emplace(upstream->socket, strand, limits.agent_read, limits.agent_send);
  }

  // Starts the clock of the answer's head once the request is out whole and the
  // head is still awaited.
  void StartHeadClock() {
    if (awaiting_head && request_sent && upstream) head_limit.Start(upstream->socket);
  }
};

// Caps the client's read buffer for the time of the exchange (never raising a cap
// the HTTP server has set).
class ClientBufferCap {
 public:
  explicit ClientBufferCap(beast::flat_buffer& b) : buffer_(b), before_(b.max_size()) {
    buffer_.max_size(
        std::min(before_, std::max(kClientBufferLimit, buffer_.size() + kCopyBufferSize)));
  }
  ~ClientBufferCap() { buffer_.max_size(before_); }
  ClientBufferCap(const ClientBufferCap&) = delete;
  ClientBufferCap& operator=(const ClientBufferCap&) = delete;

 private:
  beast::flat_buffer& buffer_;
  std::size_t before_;
};

// Sends a piece of the request body to the agent: what the socket takes at once
// is written in this step, the rest is waited for. When the last piece goes out
// at once, the exchange marks the body sent before the agent can have answered,
// so that the answer always finds the connection fit to go back to the pool.
template <class Buffers>
asio::awaitable<boost::system::error_code> SendToAgent(TimedSocket& io, Buffers parts) {
  tcp::socket& socket = io.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::size_t sent = ec ? 0 : socket.write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return ec;
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(sent);
  if (beast::buffer_bytes(rest) == 0) co_return ec;
  std::tie(ec, std::ignore) = co_await asio::async_write(io, rest, kTuple);
  co_return ec;
}

// Sending the body to the agent failed. The agent may still answer (it stopped
// reading early): the main coroutine finds out when it reads the answer. One that
// takes nothing for the send limit gets no further chance.
void UploadFailed(Exchange& x, const boost::system::error_code& ec) {
  x.upload_failed = true;
  if (ec == asio::error::timed_out) x.UpstreamTimedOut("write request body: i/o timeout");
  x.request_sent = true;
  x.StartHeadClock();
}

// Reading the client's body failed: it left, stalled, or sent a malformed body.
void ClientBodyFailed(Exchange& x, const boost::system::error_code& ec) {
  x.client_gone = x.client_gone || ec == bhttp::error::partial_message ||
                  ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                  ec == asio::error::connection_reset;
  unsigned status = 502;
  std::string what = ec.message();
  if (ec == asio::error::timed_out) {
    status = 408;
    what = "i/o timeout";
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    status = 431;  // trailers, or a chunk line, longer than the proxy holds
  } else if (!x.client_gone &&
             ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    status = 400;
  }
  x.Abandon("read request body: " + what, status);
}

asio::awaitable<void> ReadClient(std::shared_ptr<Exchange> x) {
  if (x->has_body) {
    std::vector<char> buf(kCopyBufferSize);
    auto& p = *x->request;
    while (!p.is_done() && !x->stop_reader) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read_some(x->client_io, x->client_buffer, p, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = buf.size() - p.get().body().size;
      if (x->stop_reader) co_return;
      if (got > 0) {
        boost::system::error_code wec;
        if (x->chunked_upload) {
          std::string size = ChunkSize(got);
          std::array<asio::const_buffer, 3> parts = {
              asio::buffer(size), asio::buffer(buf.data(), got), asio::buffer("\r\n", 2)};
          wec = co_await SendToAgent(*x->upstream_io, parts);
        } else {
          wec = co_await SendToAgent(*x->upstream_io, asio::buffer(buf.data(), got));
        }
        if (x->stop_reader) co_return;
        if (wec) {
          UploadFailed(*x, wec);
          co_return;
        }
      }
      if (ec) {
        ClientBodyFailed(*x, ec);
        co_return;
      }
    }
    if (x->stop_reader) co_return;
    if (x->chunked_upload) {
      std::string last = "0\r\n" + TrailerLines(p.get(), x->request_head_fields) + "\r\n";
      boost::system::error_code wec = co_await SendToAgent(*x->upstream_io, asio::buffer(last));
      if (x->stop_reader) co_return;
      if (wec) {
        UploadFailed(*x, wec);
        co_return;
      }
    }
    x->body_done = true;
    x->request_sent = true;
    x->StartHeadClock();
  }

  // Watch the client: a close while the agent is still busy cancels the exchange.
  // Bytes that arrive instead are the client's next request and stay buffered; an
  // end of its sending side after them is no close (it may wait for the answers).
  while (!x->stop_reader && x->client_buffer.size() < kWatchLimit) {
    const bool pending = x->client_buffer.size() != 0;
    auto [ec, n] = co_await x->client.async_read_some(x->client_buffer.prepare(4096), kTuple);
    x->client_buffer.commit(n);
    if (x->stop_reader) co_return;
    if (ec == asio::error::eof && pending) co_return;
    if (ec) {
      x->client_gone = true;
      x->Abandon("client closed the connection");
      co_return;
    }
  }
}

void StartReader(const std::shared_ptr<Exchange>& x, const asio::any_io_executor& ex) {
  x->reader_running = true;
  asio::co_spawn(ex, ReadClient(x), asio::bind_executor(ex, [x](std::exception_ptr) {
                   x->reader_running = false;
                   x->reader_done.Set();
                 }));
}

// Ends the client-side reader and waits for it. A body not fully sent by then
// leaves the agent connection unusable, so it is closed to end a pending write.
asio::awaitable<void> StopReader(std::shared_ptr<Exchange> x) {
  if (!x->reader_running) co_return;
  x->stop_reader = true;
  boost::system::error_code ignored;
  x->client.cancel(ignored);
  if (x->has_body && !x->body_done && x->upstream) CloseSocket(x->upstream->socket);
  co_await x->reader_done.Wait();
}

asio::awaitable<bool> WriteClient(std::shared_ptr<Exchange> x, std::string data) {
  auto [ec, n] = co_await asio::async_write(x->client_io, asio::buffer(data), kTuple);
  if (ec) x->client_gone = true;
  co_return !ec;
}

// Reads and drops what is left of a request body the agent never got, so that
// the client's connection can serve its next request. Gives up (the connection
// is then closed) past kDrainLimit bytes, and does not start when the client
// waits for a "100 Continue" that was never sent: it would never send the body.
asio::awaitable<void> DrainRequestBody(std::shared_ptr<Exchange> x) {
  if (!x->has_body || x->body_done || x->client_gone || !x->request_error.empty()) co_return;
  if (x->expects_continue && !x->sent_continue) co_return;
  auto& p = *x->request;
  std::vector<char> buf(kCopyBufferSize);
  std::size_t dropped = 0;
  while (!p.is_done() && dropped <= kDrainLimit) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(x->client_io, x->client_buffer, p, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    dropped += buf.size() - p.get().body().size;
    if (ec) {
      x->client_gone = true;
      co_return;
    }
  }
  x->body_done = p.is_done();
}

// The proxy's own answer. The gateway failures (502, 504) have an empty body; a
// request refused for its own faults gets its status as text and closes the
// connection, as the HTTP server's own refusals do.
std::string OwnAnswer(unsigned status, bool client_http11, bool keep_alive) {
  if (status == 502 || status == 504) {
    return StatusLine(status, {}) + "Content-Length: 0\r\n" +
           ConnectionLine(client_http11, keep_alive) + "\r\n";
  }
  std::string text = StatusLine(status, {});
  text = text.substr(9, text.size() - 11);  // "400 Bad Request"
  return StatusLine(status, {}) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// A failure before the agent's answer: log it, answer 502 (or `status`).
asio::awaitable<ProxyOutcome> FailBeforeAnswer(std::shared_ptr<Exchange> x, std::string err,
                                               unsigned status = 502) {
  logger::Error("proxy error: ", err);
  co_await StopReader(x);
  if (x->upstream) {
    CloseSocket(x->upstream->socket);
    x->upstream.reset();
  }
  const bool gateway = status == 502 || status == 504;
  if (gateway) co_await DrainRequestBody(x);
  const auto& req = x->request->get();
  bool http11 = req.version() >= 11;
  bool keep = gateway && req.keep_alive() && !x->client_gone && (!x->has_body || x->body_done);
  ProxyOutcome outcome;
  outcome.status = status;
  if (!gateway) outcome.client_error = err;
  outcome.keep_alive =
      !x->client_gone && (co_await WriteClient(x, OwnAnswer(status, http11, keep))) && keep;
  co_return outcome;
}

// The exchange was abandoned from the client's side, or the agent did not take the
// request in time.
asio::awaitable<ProxyOutcome> FailFromClient(std::shared_ptr<Exchange> x) {
  if (!x->request_error.empty()) {
    co_return co_await FailBeforeAnswer(x, x->request_error, x->request_status);
  }
  if (!x->upstream_timeout.empty())
    co_return co_await FailBeforeAnswer(x, x->upstream_timeout, 504);
  co_return co_await FailBeforeAnswer(x, "client request incomplete");
}

std::string RequestHead(const Exchange& x) {
  std::string s = x.out.method;
  s += ' ';
  if (x.route.via_proxy) s += "http://" + x.target.authority;
  s += x.out.target;
  s += " HTTP/1.1\r\nHost: ";
  s += x.out.host;
  s += "\r\n";
  s += HeaderLines(x.out.headers);
  if (x.route.via_proxy && !x.route.proxy_authorization.empty()) {
    s += "Proxy-Authorization: " + x.route.proxy_authorization + "\r\n";
  }
  const auto& req = x.request->get();
  if (x.chunked_upload) {
    s += "Transfer-Encoding: chunked\r\n";
    std::vector<std::string> names;
    for (auto it = req.find(bhttp::field::trailer);
         it != req.end() && it->name() == bhttp::field::trailer; ++it) {
      names.emplace_back(it->value());
    }
    if (!names.empty()) s += "Trailer: " + JoinNames(names) + "\r\n";
  } else if (x.has_body) {
    s += "Content-Length: " + std::to_string(*x.request->content_length()) + "\r\n";
  } else if (req.method() == bhttp::verb::post || req.method() == bhttp::verb::put ||
             req.method() == bhttp::verb::patch) {
    s += "Content-Length: 0\r\n";
  }
  s += "\r\n";
  return s;
}

// Copies the client's bytes to the agent for a switched protocol.
// Reads wait as long as the connection lasts; writes are under the send limits.
asio::awaitable<void> TunnelClientToAgent(std::shared_ptr<Exchange> x) {
  auto& up = *x->upstream_io;
  if (x->client_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(up, x->client_buffer.data(), kTuple);
    x->client_buffer.consume(x->client_buffer.size());
    if (ec) co_return;
  }
  std::vector<char> buf(kCopyBufferSize);
  while (!x->tunnel_stop) {
    auto [ec, n] = co_await x->client.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0 && !x->tunnel_stop) {
      auto [wec, wn] = co_await asio::async_write(up, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<ProxyOutcome> SwitchProtocols(std::shared_ptr<Exchange> x, ResponseParser& parser) {
  const auto& res = parser.get();
  const std::string res_upgrade = UpgradeType(res);
  if (!IsPrintableASCII(res_upgrade)) {
    co_return co_await FailBeforeAnswer(
        x, "backend tried to switch to invalid protocol " + logger::Quote(res_upgrade));
  }
  if (!beast::iequals(res_upgrade, x->out.upgrade)) {
    co_return co_await FailBeforeAnswer(x, "backend tried to switch protocol " +
                                               logger::Quote(res_upgrade) + " when " +
                                               logger::Quote(x->out.upgrade) + " was requested");
  }
  co_await StopReader(x);
  if (x->client_gone || (x->has_body && !x->body_done)) co_return co_await FailFromClient(x);

  ProxyOutcome outcome;
  outcome.status = 101;
  outcome.keep_alive = false;
  std::string head = StatusLine(101, res.reason()) + HeaderLines(res) + "\r\n";
  if (!co_await WriteClient(x, std::move(head))) {
    CloseSocket(x->upstream->socket);
    co_return outcome;
  }
  if (x->on_switched) x->on_switched();
  // Neither direction has a read limit now (a switched protocol may stay quiet for
  // long); TCP keep-alive finds a client that is gone, as it does for the agent.
  KeepAlive(x->client);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, TunnelClientToAgent(x), asio::bind_executor(ex, [x](std::exception_ptr) {
                   x->tunnel_stop = true;
                   CloseSocket(x->upstream->socket);
                   x->tunnel_done.Set();
                 }));

  auto& up = x->upstream->socket;
  bool ok = true;
  if (x->upstream->buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(x->client_io, x->upstream->buffer.data(), kTuple);
    x->upstream->buffer.consume(x->upstream->buffer.size());
    ok = !ec;
  }
  std::vector<char> buf(kCopyBufferSize);
  while (ok && !x->tunnel_stop) {
    auto [ec, n] = co_await up.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0 && !x->tunnel_stop) {
      auto [wec, wn] =
          co_await asio::async_write(x->client_io, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // One side closed: end the other direction too.
  x->tunnel_stop = true;
  CloseSocket(up);
  boost::system::error_code ignored;
  x->client.cancel(ignored);
  co_await x->tunnel_done.Wait();
  x->upstream.reset();
  co_return outcome;
}

enum class Framing { kNone, kLength, kChunked, kClose };

// Once the agent's answer has been read whole, its connection goes back to the
// pool at once, before the last bytes reach the client, so that the client's
// next request finds it there.
void ReleaseUpstream(Exchange& x, ResponseParser& parser) {
  if (!x.upstream) return;
  if (parser.keep_alive() && !x.upload_failed && (!x.has_body || x.body_done) &&
      x.upstream->socket.is_open()) {
    x.forwarder.Release(std::move(x.upstream));
    x.upstream.reset();
  }
}

void ReleaseUpstreamIfDone(Exchange& x, ResponseParser& parser) {
  if (parser.is_done()) ReleaseUpstream(x, parser);
}

asio::awaitable<ProxyOutcome> StreamAnswer(std::shared_ptr<Exchange> x, ResponseParser& parser) {
  const auto& req = x->request->get();
  auto& res = parser.get();
  const unsigned status = res.result_int();
  const bool client_http11 = req.version() >= 11;

  std::vector<std::string> trailer_names;
  bhttp::fields headers = FilterResponseHeaders(res, &trailer_names);
  const FieldCounts head_fields = CountFields(res);
  const bool head_only =
      req.method() == bhttp::verb::head || status / 100 == 1 || status == 204 || status == 304;

  bool gunzip = false;
  if (x->out.asked_gzip) {
    auto ce = res.find(bhttp::field::content_encoding);
    if (ce != res.end() && beast::iequals(ce->value(), "gzip")) {
      gunzip = true;
      headers.erase(bhttp::field::content_encoding);
      headers.erase(bhttp::field::content_length);
    }
  }
  const bool length_known = !gunzip && parser.content_length().has_value();
  const bool flush_each = IsEventStream(res) || !length_known;

  Framing framing = Framing::kNone;
  if (!head_only) {
    if (length_known) {
      framing = Framing::kLength;
    } else if (client_http11) {
      framing = Framing::kChunked;
      headers.erase(bhttp::field::content_length);
      headers.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      framing = Framing::kClose;
      headers.erase(bhttp::field::content_length);
    }
  }
  // The client's connection serves another request only once this one has been read
  // whole. A body still arriving when the answer starts is not waited for: the answer
  // says that the connection closes after it.
  const bool request_read = !x->has_body || x->request->is_done();
  bool keep = req.keep_alive() && framing != Framing::kClose && request_read;

  ProxyOutcome outcome;
  outcome.status = status;
  // The Trailer line is written as text: the names of several lines joined may be
  // longer than one field can hold.
  std::string pending_head = StatusLine(status, res.reason()) + HeaderLines(headers);
  if (framing == Framing::kChunked && !trailer_names.empty()) {
    pending_head += "Trailer: " + JoinNames(trailer_names) + "\r\n";
  }
  pending_head += ConnectionLine(client_http11, keep) + "\r\n";

  std::string abort_error;
  if (!head_only && framing == Framing::kLength) {
    // A body of known length passes unchanged: it is relayed byte for byte
    // without the parser, through the kernel when it is large.
    std::function<void()> release = [x, &parser] { ReleaseUpstream(*x, parser); };
    RelayResult relayed =
        co_await RelayBody(*x->upstream_io, x->upstream->buffer, x->client_io,
                           std::move(pending_head), *parser.content_length(), flush_each, release);
    if (relayed.client_failed) {
      x->client_gone = true;
      outcome.abort_error = relayed.client_timed_out ? kClientTooSlow : kClientLost;
      goto done;
    }
    if (!relayed.read_error.empty()) {
      outcome.abort_error =
          x->client_gone ? std::string(kClientLost) : "read answer body: " + relayed.read_error;
      goto done;
    }
  } else if (!head_only) {
    std::vector<char> buf(kCopyBufferSize);
    std::vector<char> plain;
    std::optional<GzipDecoder> decoder;
    if (gunzip) {
      plain.resize(kCopyBufferSize);
      decoder.emplace();
    }
    if (flush_each) {
      if (!co_await WriteClient(x, std::move(pending_head))) {
        outcome.abort_error = kClientLost;
        goto done;
      }
      pending_head.clear();
    }
    // A reservation past the cap would raise it.
    const std::size_t room =
        std::min(x->upstream->buffer.size() + kCopyBufferSize, x->upstream->buffer.max_size());
    std::string chunk_size;
    // Beast reads at most the free capacity of this buffer per read (a few KB once it
    // has grown to fit the head): room for a whole copy buffer per read, so that a large
    // body moves in full pieces rather than thousands of small ones.
    x->upstream->buffer.reserve(room);
    while (!parser.is_done()) {
      res.body().data = buf.data();
      res.body().size = buf.size();
      auto [ec, n] =
          co_await bhttp::async_read_some(*x->upstream_io, x->upstream->buffer, parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (!ec) ReleaseUpstreamIfDone(*x, parser);
      std::size_t got = buf.size() - res.body().size;
      const char* piece = buf.data();
      std::size_t piece_size = got;
      if (decoder && got > 0) decoder->Feed(buf.data(), got);
      while (piece_size > 0 || (decoder && got > 0)) {
        if (decoder) {
          auto r = decoder->Read(plain.data(), plain.size());
          if (r.err) {
            abort_error = "decode answer body: " + r.err.Text();
            break;
          }
          if (r.value == 0) break;
          piece = plain.data();
          piece_size = r.value;
        }
        // The piece with its framing, and the head while it is still held.
        chunk_size = framing == Framing::kChunked ? ChunkSize(piece_size) : std::string();
        std::array<asio::const_buffer, 4> parts = {
            asio::buffer(pending_head), asio::buffer(chunk_size), asio::buffer(piece, piece_size),
            framing == Framing::kChunked ? asio::buffer("\r\n", 2) : asio::const_buffer()};
        auto [wec, wn] = co_await asio::async_write(x->client_io, parts, kTuple);
        if (wec) {
          x->client_gone = true;
          outcome.abort_error = wec == asio::error::timed_out
                                    ? std::string(kClientTooSlow)
                                    : "write answer body: " + wec.message();
          goto done;
        }
        pending_head.clear();
        piece_size = 0;
      }
      if (!abort_error.empty()) break;
      if (ec) {
        if (x->client_gone) {
          outcome.abort_error = kClientLost;
          goto done;
        }
        abort_error = "read answer body: " +
                      (ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message());
        break;
      }
    }
    if (abort_error.empty() && decoder) {
      if (Error err = decoder->Finish()) abort_error = "decode answer body: " + err.Text();
    }
    if (!abort_error.empty()) {
      // The answer cannot be completed: send what is held and close, so the
      // client sees it end early.
      if (!pending_head.empty()) co_await WriteClient(x, std::move(pending_head));
      outcome.abort_error = abort_error;
      goto done;
    }
    std::string tail = std::move(pending_head);
    if (framing == Framing::kChunked) {
      tail += "0\r\n" + TrailerLines(res, head_fields) + "\r\n";
    }
    if (!tail.empty() && !co_await WriteClient(x, std::move(tail))) {
      outcome.abort_error = kClientLost;
      goto done;
    }
  } else {
    ReleaseUpstreamIfDone(*x, parser);
    if (!co_await WriteClient(x, std::move(pending_head))) goto done;
  }
  outcome.keep_alive = keep;

done:
  if (!outcome.abort_error.empty()) outcome.keep_alive = false;
  co_await StopReader(x);
  // The reader may have seen the client leave up to its end.
  if (x->client_gone) outcome.keep_alive = false;
  if (x->upstream) {
    // Not released above: the answer or the request did not complete.
    CloseSocket(x->upstream->socket);
    x->upstream.reset();
  }
  co_return outcome;
}

asio::awaitable<ProxyOutcome> Forward(std::shared_ptr<Exchange> x) {
  auto ex = co_await asio::this_coro::executor;
  auto& req = x->request->get();

  auto rewritten = RewriteRequest(req, x->target, ClientAddress(x->peer));
  if (rewritten.err) co_return co_await FailBeforeAnswer(x, rewritten.err.Text());
  x->out = std::move(rewritten.value);
  auto route = x->forwarder.RouteFor(x->target);
  if (route.err) co_return co_await FailBeforeAnswer(x, route.err.Text());
  x->route = std::move(route.value);

  if (!x->has_body) StartReader(x, ex);
  const std::string head = RequestHead(*x);

  std::optional<ResponseParser> parser;
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await x->forwarder.Acquire(x->route, &x->dial, attempt > 0, x->limits.connect);
    if (conn.err) {
      if (!x->request_error.empty()) co_return co_await FailFromClient(x);
      co_return co_await FailBeforeAnswer(x, conn.err.Text(), x->dial.TimedOut() ? 504 : 502);
    }
    x->UseUpstream(std::move(conn.value));
    if (x->client_gone) co_return co_await FailFromClient(x);
    const bool reused = x->upstream->reused;

    auto [wec, wn] = co_await asio::async_write(*x->upstream_io, asio::buffer(head), kTuple);
    if (wec) {
      if (x->client_gone) co_return co_await FailFromClient(x);
      if (wec == asio::error::timed_out) {
        co_return co_await FailBeforeAnswer(x, "write request: i/o timeout", 504);
      }
      if (reused && attempt == 0) {
        CloseSocket(x->upstream->socket);
        continue;  // a pooled connection the agent had closed: nothing was sent
      }
      co_return co_await FailBeforeAnswer(x, "write request: " + wec.message());
    }

    if (x->has_body && !x->reader_running && !x->stop_reader) {
      if (x->expects_continue) {
        if (!co_await WriteClient(x, "HTTP/1.1 100 Continue\r\n\r\n")) {
          co_return co_await FailBeforeAnswer(x, "client closed the connection");
        }
        x->sent_continue = true;
      }
      StartReader(x, ex);
    }

    // Read the answer's head; informational answers other than 101 are dropped.
    // Its clock starts once the request is out whole (the body may take long to
    // arrive from the client), and again after each informational answer.
    x->awaiting_head = true;
    if (!x->has_body) x->request_sent = true;
    x->StartHeadClock();
    boost::system::error_code rec;
    bool head_timed_out = false;
    for (;;) {
      parser.emplace();
      parser->header_limit(kResponseHeadLimit);
      parser->body_limit(boost::none);
      if (req.method() == bhttp::verb::head) parser->skip(true);
      std::tie(rec, std::ignore) = co_await bhttp::async_read_header(
          x->upstream->socket, x->upstream->buffer, *parser, kTuple);
      head_timed_out = x->head_limit.Stop();
      if (rec) break;
      unsigned status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) break;
      x->StartHeadClock();
    }
    x->awaiting_head = false;
    if (!rec) break;
    // The send limit of the body's upload cancels this read too.
    if (x->upstream_timeout.empty() && x->upstream_io->WriteTimedOut()) {
      x->upstream_timeout = "write request body: i/o timeout";
    }
    if (x->client_gone || !x->request_error.empty() || !x->upstream_timeout.empty()) {
      co_return co_await FailFromClient(x);
    }
    if (head_timed_out) co_return co_await FailBeforeAnswer(x, "read response: i/o timeout", 504);
    bool nothing_came = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                        rec == asio::error::connection_reset;
    if (reused && attempt == 0 && nothing_came && !x->has_body && IsIdempotent(req.method())) {
      CloseSocket(x->upstream->socket);
      continue;  // the agent closed the pooled connection as the request went out
    }
    co_return co_await FailBeforeAnswer(x, "read response: " + rec.message());
  }

  if (parser->get().result_int() == 101) co_return co_await SwitchProtocols(x, *parser);
  co_return co_await StreamAnswer(x, *parser);
}

// A request the proxy does not forward: answered at once. The connection closes,
// as a body it may carry is left unread.
asio::awaitable<ProxyOutcome> Refuse(std::shared_ptr<Exchange> x, RequestRefusal refusal) {
  ProxyOutcome outcome;
  outcome.status = refusal.status;
  outcome.client_error = std::move(refusal.reason);
  co_await WriteClient(x, OwnAnswer(refusal.status, true, false));
  co_return outcome;
}

asio::awaitable<ProxyOutcome> RunExchange(std::shared_ptr<Exchange> x) {
  x->request.emplace(std::move(x->head));
  x->request->body_limit(boost::none);
  x->request_head_fields = CountFields(x->request->get());
  auto length = x->request->content_length();
  x->chunked_upload = x->request->chunked();
  x->has_body = x->chunked_upload || (length && *length > 0);
  const auto& req = x->request->get();
  auto expect = req.find(bhttp::field::expect);
  x->expects_continue = x->has_body && req.version() >= 11 && expect != req.end() &&
                        beast::iequals(expect->value(), "100-continue");

  std::exception_ptr failure;
  ProxyOutcome outcome;
  try {
    RequestRefusal refusal = CheckRequestHead(req, ClientAddress(x->peer));
    if (refusal.status == 0 && req.count(bhttp::field::transfer_encoding) > 0 &&
        !x->chunked_upload) {
      // Accepted above but not framed as chunked by the parser: never guess.
      refusal = {400, "Transfer-Encoding not understood"};
    }
    if (refusal.status != 0) {
      outcome = co_await Refuse(x, std::move(refusal));
    } else {
      outcome = co_await Forward(x);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Nothing may touch the client's connection once this returns.
    x->Abandon("internal failure");
    co_await StopReader(x);
  }
  // The session still refers to the request head it parsed (method, target):
  // give it back to the session's parser.
  static_cast<bhttp::request_header<>&>(x->head.get()) =
      std::move(static_cast<bhttp::request_header<>&>(x->request->get()));
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace

asio::awaitable<ProxyOutcome> ServeProxy(ForwardingClient& forwarder, ProxyTarget target,
                                         ProxyStreams streams, ProxyLimits limits) {
  boost::system::error_code ignored;
  streams.client.set_option(tcp::no_delay(true), ignored);
  ClientBufferCap cap(streams.client_buffer);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto x = std::make_shared<Exchange>(asio::any_io_executor(strand), forwarder, std::move(target),
                                      streams, limits);
  co_return co_await asio::co_spawn(strand, RunExchange(x), asio::use_awaitable);
}

}  // namespace morla::handler
