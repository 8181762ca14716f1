/*
 * Gives a handler its view of one request and carries its answer back to the session, both through
 * the shared Context::State. A whole answer is only recorded: Send keeps the body and SendView a
 * view of it, for sending later. A streamed answer is written to the connection at once, in the
 * order BeginStream, WriteChunk, EndStream, and the `streamed` state decides which of these calls
 * still do anything. Handlers that take the connection over report their result through
 * MarkWritten. The first answer wins, and State::Reset clears the way for the next request on the
 * connection.
 */
#include "cli/server/http/context.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/http/conn_stream.h"
#include "cli/server/http/context_state.h"
#include "cli/server/http/url.h"
#include "cli/server/http/wire.h"

namespace morla::http {
namespace {

// Accepts a bare IPv4 or IPv6 address; one with a port such as ":80" after an IPv4 address does
// not parse. The length check bounds the copy made for the parser.
bool IsIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

// The result is a view into `s`, so it lives no longer than the text behind it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Body() returns a reference, so a request without a body needs an object that outlives the call.
const std::string kEmpty;
const Limits kDefaultLimits;

// ---- streamed answers ----

// The head of a streamed answer, built like that of a whole one except for the
// body's framing: Transfer-Encoding instead of Content-Length, or, for HTTP/1.0,
// the end of the connection.
void BuildStreamHead(std::string& out, const Context::State& st, bool chunked, bool keep_alive) {
  out.clear();
  AppendStatusLine(out, st.status);
  for (const auto& [name, value] : st.headers) {
    if (!Writable(name)) continue;
    out += name;
    out += ": ";
    AppendHeaderValue(out, value);
    out += "\r\n";
  }
  out += DateLine();
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // Only the close is spelled out, because HTTP/1.1 connections stay open by default.
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

// Writes all of `parts` on the request's connection. A write that makes no
// progress within the send time limit (zero: no limit) gets the connection
// shut down by the server's sweep; it then fails with beast's timeout error.
asio::awaitable<boost::system::error_code> WriteAll(Context::State& st,
                                                    std::array<asio::const_buffer, 3> parts) {
  using SteadyClock = std::chrono::steady_clock;
  // The limit applies to each partial write, not to the whole of `parts`: a slow client that keeps
  // taking some bytes is not cut off, however long the total takes.
  const SteadyClock::duration limit = st.send_timeout;
  // Copies the buffer descriptors, not the bytes, so the caller keeps the bytes alive until this
  // finishes. Unused slots of `parts` are empty and add nothing to the count.
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(parts);
  boost::system::error_code result;
  while (beast::buffer_bytes(rest) > 0) {
    const SteadyClock::time_point since = SteadyClock::now();
    Context(st).SetTimeout(limit);
    auto [ec, n] = co_await st.stream->async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The sweep's shutdown surfaces as an ordinary connection error. The elapsed time tells it
      // from a client that went away: with a limit of 30s, a failure after 2s keeps its own error,
      // one after 31s becomes the timeout.
      const bool timed_out =
          limit > SteadyClock::duration::zero() && SteadyClock::now() - since >= limit;
      result = timed_out ? boost::system::error_code(beast::error::timeout) : ec;
      break;
    }
    rest.consume(n);
  }
  // Disarmed on success as well, or the deadline would keep running while the handler produces its
  // next bytes.
  Context(st).SetTimeout({});
  co_return result;
}

// Records a failed write under the request's log line; the connection is done.
void StreamBroken(Context::State& st, const boost::system::error_code& ec) {
  // From here on WriteChunk and EndStream return false without touching the connection.
  st.streamed = Context::State::Streamed::kBroken;
  st.handler_keep_alive = false;
  if (ec == beast::error::timeout) {
    st.errors.emplace_back(
        "streamed answer cut off: the client took nothing for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(st.send_timeout).count()) +
        "s");
  } else {
    st.errors.emplace_back("streamed answer cut off: " + ec.message());
  }
}

}  // namespace

// Folds only A to Z, whatever the locale; bytes outside ASCII must match exactly.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Leaves alone what belongs to the connection: peer, peer_ip, detach, limits and deadline. A new
// per-request field needs a line here, or its value, like a caller's name, would carry over into
// the next request of the connection.
void Context::State::Reset() {
  head = nullptr;
  client_ip.clear();
  client_ip_chosen = false;
  caller_name.clear();
  caller_role = {};
  body = nullptr;
  path.clear();
  target = {};
  raw_query = {};
  params.clear();
  stream = nullptr;
  buffer = nullptr;
  parser = nullptr;
  taken = false;
  status = 200;
  written = false;
  handler_wrote = false;
  handler_keep_alive = false;
  headers.clear();
  body_out.clear();
  body_view = {};
  errors.clear();
  streamed = Streamed::kNo;
  stream_keep_alive = false;
  stream_chunked = false;
  send_timeout = {};
  stream_out.clear();
}

// The pointer refers into `headers` and may dangle once a header is added.
const std::string* Context::State::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) return &v;
  }
  return nullptr;
}

void Context::State::SendView(unsigned code, std::string_view content_type,
                              std::string_view content) {
  if (written) {
    errors.emplace_back("the answer was already written; a second answer was dropped");
    return;
  }
  // Set before the code is checked, so an answer with an invalid code still counts as the answer:
  // 1000 becomes a 500 with an empty body, and a later Send is dropped.
  written = true;
  if (code < 100 || code > 999) {
    errors.emplace_back("invalid status code " + std::to_string(code));
    code = 500;
    content = {};
  }
  status = code;
  if (!content_type.empty() && FindHeader("Content-Type") == nullptr) {
    headers.emplace_back("Content-Type", content_type);
  }
  body_view = content;
}

// ---- request ----

boost::beast::http::verb Context::Method() const { return s_.head->method(); }

std::string_view Context::MethodText() const { return s_.head->method_string(); }

std::string_view Context::Target() const { return s_.target; }

const std::string& Context::Path() const { return s_.path; }

std::string_view Context::RawQuery() const { return s_.raw_query; }

std::optional<std::string> Context::Query(std::string_view key) const {
  return QueryValue(s_.raw_query, key);
}

// The view points into the decoded path and holds until the state is reset.
std::string_view Context::Param(std::string_view name) const {
  for (const auto& p : s_.params) {
    if (p.name == name) return p.value;
  }
  return {};
}

const boost::beast::http::request_header<>& Context::Head() const { return *s_.head; }

// A missing header and one with an empty value look the same to the caller; Head() tells them
// apart.
std::string_view Context::Header(std::string_view name) const {
  auto it = s_.head->find(name);
  if (it == s_.head->end()) return {};
  return it->value();
}

const std::string& Context::Body() const { return s_.body ? *s_.body : kEmpty; }

const boost::asio::ip::tcp::endpoint& Context::Peer() const { return s_.peer; }

std::string_view Context::PeerIP() const { return s_.peer_ip; }

std::string_view Context::CallerName() const { return s_.caller_name; }

std::string_view Context::CallerRole() const { return s_.caller_role; }

void Context::SetCaller(std::string name, std::string_view role) {
  s_.caller_name = std::move(name);
  s_.caller_role = role;
}

// ---- answer ----

void Context::SetHeader(std::string_view name, std::string_view value) {
  // Replaces the value in place, keeping the position and the spelling of the first call:
  // "content-type" after "Content-Type" changes only the value.
  for (auto& [k, v] : s_.headers) {
    if (EqualsFold(k, name)) {
      v.assign(value);
      return;
    }
  }
  s_.headers.emplace_back(name, value);
}

void Context::Send(unsigned status, std::string_view content_type, std::string body) {
  // Checked before the body is stored, because body_view may already point into body_out from the
  // first answer, and overwriting it would change that answer.
  if (s_.written) {
    s_.SendView(status, content_type, {});  // records the dropped answer
    return;
  }
  // The body moves into the state first, so that the view recorded next refers to storage that
  // outlasts this call.
  s_.body_out = std::move(body);
  s_.SendView(status, content_type, s_.body_out);
}

void Context::AddError(std::string text) { s_.errors.push_back(std::move(text)); }

unsigned Context::Status() const { return s_.status; }

bool Context::Written() const { return s_.written; }

// ---- streamed answers ----

asio::awaitable<bool> Context::BeginStream(unsigned status, std::string_view content_type) {
  State& st = s_;
  // `stream` is null unless the session has offered the connection for this request.
  if (st.written || st.stream == nullptr) {
    st.errors.emplace_back(st.written
                               ? "the answer was already written; a streamed answer was dropped"
                               : "this request cannot stream its answer");
    co_return false;
  }
  // Unlike in SendView, the invalid code does not drop the content: the stream goes on as a 500.
  if (status < 100 || status > 999) {
    st.errors.emplace_back("invalid status code " + std::to_string(status));
    status = 500;
  }
  // Recorded before the first write suspends, so even a head that fails to go out counts as the
  // answer. Keep-alive stays false until the answer is complete, which is what closes the
  // connection when a handler gives up midway.
  st.written = true;
  st.handler_wrote = true;
  st.handler_keep_alive = false;
  st.status = status;
  if (!content_type.empty() && st.FindHeader("Content-Type") == nullptr) {
    st.headers.emplace_back("Content-Type", content_type);
  }
  // Beast encodes the version as major times ten plus minor: 10 for HTTP/1.0, 11 for HTTP/1.1.
  const bool http10 = st.head->version() < 11;
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  const bool head_only = !body_allowed || st.head->method() == bhttp::verb::head;
  // An HTTP/1.0 client learns where the body ends only from the close.
  const bool keep_alive = st.stream_keep_alive && !http10 && status >= 200;
  // HEAD is not excluded: over HTTP/1.1 its head announces chunked encoding just as the head for
  // GET would, though no chunk follows.
  st.stream_chunked = body_allowed && !http10;
  BuildStreamHead(st.stream_out, st, st.stream_chunked, keep_alive);
  const std::array<asio::const_buffer, 3> parts{asio::buffer(st.stream_out)};
  boost::system::error_code ec = co_await WriteAll(st, parts);
  if (ec) {
    StreamBroken(st, ec);
    co_return false;
  }
  // The answer is already complete. BeginStream returns false to skip the body, yet EndStream
  // returns true for this state.
  if (head_only) {
    st.streamed = State::Streamed::kHeadOnly;
    st.handler_keep_alive = keep_alive;
    co_return false;
  }
  st.streamed = State::Streamed::kBody;
  co_return true;
}

asio::awaitable<bool> Context::WriteChunk(std::string_view bytes) {
  State& st = s_;
  if (st.streamed != State::Streamed::kBody) co_return false;
  if (bytes.empty()) co_return true;  // an empty chunk would end the body
  std::array<asio::const_buffer, 3> parts{asio::buffer(bytes.data(), bytes.size())};
  // Frames the bytes as one chunk: 16 bytes go out as "10", CRLF, the bytes, CRLF. The content
  // itself is not copied, so `bytes` must stay valid until the awaited call is done. The framing
  // lives in the shared stream_out, so a second write must not start before this one ends.
  if (st.stream_chunked) {
    st.stream_out.clear();
    AppendHex(st.stream_out, bytes.size());
    st.stream_out += "\r\n";
    parts = {asio::buffer(st.stream_out), asio::buffer(bytes.data(), bytes.size()),
             asio::buffer("\r\n", 2)};
  }
  boost::system::error_code ec = co_await WriteAll(st, parts);
  if (ec) {
    StreamBroken(st, ec);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Context::EndStream() {
  State& st = s_;
  // Ending twice is harmless: the second call writes nothing and returns true.
  if (st.streamed == State::Streamed::kHeadOnly || st.streamed == State::Streamed::kEnded) {
    co_return true;
  }
  if (st.streamed != State::Streamed::kBody) co_return false;
  // Without chunks there is no end marker to send; the close that follows ends the body.
  if (st.stream_chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    const std::array<asio::const_buffer, 3> parts{asio::buffer(kLastChunk)};
    boost::system::error_code ec = co_await WriteAll(st, parts);
    if (ec) {
      StreamBroken(st, ec);
      co_return false;
    }
  }
  st.streamed = State::Streamed::kEnded;
  // Staying open needs both: the client saw the end of the body in the last chunk, and the session
  // allowed it. An HTTP/1.0 stream therefore closes here.
  st.handler_keep_alive = st.stream_chunked && st.stream_keep_alive;
  co_return true;
}

// ---- limits ----

const Limits& Context::Limits() const { return s_.limits != nullptr ? *s_.limits : kDefaultLimits; }

// ---- streaming routes ----

void Context::SetTimeout(std::chrono::steady_clock::duration after) {
  // Without a deadline slot to store into, time limits do nothing.
  if (s_.deadline == nullptr) return;
  // Zero and negative durations both store 0, which means no deadline.
  std::int64_t at = 0;
  if (after.count() > 0) {
    at = std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::steady_clock::now() + after).time_since_epoch())
             .count();
  }
  // Relaxed order is enough, as the value stands alone and publishes no other data.
  s_.deadline->store(at, std::memory_order_relaxed);
}

ConnStream& Context::Stream() {
  // Handing out the stream, buffer or parser marks the connection as taken, whether or not the
  // handler then uses it.
  s_.taken = true;
  return *s_.stream;
}

boost::beast::flat_buffer& Context::ReadBuffer() {
  s_.taken = true;
  return *s_.buffer;
}

Context::Connection Context::TakeConnection() {
  s_.taken = true;
  ConnStream& stream = *s_.stream;
  if (stream.Tls()) {
    // The TLS stream moves out; the session's (moved-from) one stays in place
    // until it comes back.
    return Connection{boost::asio::ip::tcp::socket(stream.get_executor()), std::move(*s_.buffer),
                      std::make_shared<TlsStream>(std::move(stream.TlsLayer()))};
  }
  // The stream gives up its socket, and the bytes already read past the head leave with it; losing
  // them would lose what the client sent early.
  return Connection{stream.Plain().release_socket(), std::move(*s_.buffer), nullptr};
}

void Context::ReturnConnection(Connection connection, boost::beast::http::request_header<> head) {
  // The `tls` pointer alone picks the branch, so a handler must hand back the same kind of
  // connection it took.
  if (connection.tls != nullptr) {
    s_.stream->TlsLayer() = std::move(connection.tls->stream);
  } else {
    s_.stream->Plain().socket() = std::move(connection.socket);
  }
  *s_.buffer = std::move(connection.buffer);
  // The session's log line reads the request from its parser's head.
  static_cast<boost::beast::http::request_header<>&>(s_.parser->get()) = std::move(head);
}

void Context::Detach() {
  if (s_.detach) s_.detach();
}

Context::HeadParser& Context::Parser() {
  s_.taken = true;
  return *s_.parser;
}

// Records only, and overrides an answer recorded before; nothing is written here.
void Context::MarkWritten(unsigned status, bool keep_alive) {
  s_.written = true;
  s_.handler_wrote = true;
  s_.status = status;
  s_.handler_keep_alive = keep_alive;
}

std::string_view ClientIP(const boost::beast::http::request_header<>& head,
                          std::string_view peer_ip) {
  // The result is a view into `head` or `peer_ip`, so both must outlive it.
  auto xff = head.find("X-Forwarded-For");
  if (xff != head.end()) {
    std::string_view v = xff->value();
    std::string_view first;
    bool all_ip = true;
    bool any = false;
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view entry = TrimSpace(v.substr(0, comma));
      // One entry that is no address discards the whole list, even when the first was good. A
      // trailing comma counts too, since it leaves an empty entry.
      if (!IsIP(entry)) {
        all_ip = false;
        break;
      }
      if (!any) first = entry;
      any = true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    if (all_ip && any) return first;
  }
  auto real = head.find("X-Real-IP");
  if (real != head.end()) {
    std::string_view v = TrimSpace(real->value());
    if (IsIP(v)) return v;
  }
  return peer_ip;
}

std::string_view Context::ClientIP() const {
  // The choice is copied into the state, so later calls return the same text without parsing
  // again.
  if (!s_.client_ip_chosen) {
    // The qualified name is needed, because the member function hides the free one.
    s_.client_ip = s_.head != nullptr ? http::ClientIP(*s_.head, s_.peer_ip) : s_.peer_ip;
    s_.client_ip_chosen = true;
  }
  return s_.client_ip;
}

}  // namespace morla::http
