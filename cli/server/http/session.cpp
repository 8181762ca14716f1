#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/http/body.h"
#include "cli/server/http/conn_stream.h"
#include "cli/server/http/context_state.h"
#include "cli/server/http/html_escape.h"
#include "cli/server/http/limits.h"
#include "cli/server/http/mime.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/recovery.h"
#include "cli/server/http/request_log.h"
#include "cli/server/http/safe_parser.h"
#include "cli/server/http/server_state.h"
#include "cli/server/http/url.h"
#include "cli/server/http/wire.h"
#include "pkg/logger/write.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// A TLS connection's first read of a request: the TLS layer holds its own
// record buffers, so this read need not be sized by what the socket has.
constexpr std::size_t kTlsFirstRead = 4096;
// How long a TLS connection waits, at its end, for its close_notify to go out
// and the client's to come back.
constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};
// A TLS answer body up to this size is sent in one write with its head.
constexpr std::size_t kTlsCoalesceBytes = 16 * 1024;

// Parsers that refuse an oversized field instead of throwing (safe_parser.h).
using HeadParser = SafeRequestParser<bhttp::empty_body>;
using BodyParser = SafeRequestParser<GrowingStringBody>;

// The read buffer's limit: a whole head and one read more. Bodies pass through
// it as they are parsed; only a trailer section or a chunk extension could fill
// it, and a read into the full buffer fails with buffer_overflow.
constexpr std::size_t kMaxBufferBytes = kMaxHeadBytes + kReadChunk;

// A field, a head or a trailer section over its limit.
bool FieldsTooLarge(const boost::system::error_code& ec) {
  return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
}

bool BodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// Builds the head of the recorded answer into `out`.
void BuildHead(std::string& out, const Context::State& st, std::string_view body, bool keep_alive,
               unsigned version) {
  out.clear();
  AppendStatusLine(out, st.status);
  bool have_type = false;
  for (const auto& [name, value] : st.headers) {
    if (!Writable(name)) continue;
    have_type = have_type || EqualsFold(name, "Content-Type");
    out += name;
    out += ": ";
    AppendHeaderValue(out, value);
    out += "\r\n";
  }
  if (!have_type && !body.empty() && BodyAllowed(st.status)) {
    out += "Content-Type: ";
    out += DetectContentType(body);
    out += "\r\n";
  }
  out += DateLine();
  if (BodyAllowed(st.status)) {
    out += "Content-Length: ";
    AppendUnsigned(out, body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// A protocol-level refusal before any handler ran.
std::string_view RefusalText(unsigned status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

// The redirect target of the trailing-slash rule, with X-Forwarded-Prefix
// (cleaned) in front and the query kept.
std::string RedirectLocation(const bhttp::request_header<>& head, std::string_view path,
                             std::string_view raw_query) {
  std::string location;
  auto it = head.find("X-Forwarded-Prefix");
  if (it != head.end()) {
    std::string prefix = CleanPath(it->value());
    if (prefix != ".") {
      std::string safe;
      for (char ch : prefix) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '/' || ch == '-';
        if (!ok) continue;
        if (ch == '/' && !safe.empty() && safe.back() == '/') continue;
        safe += ch;
      }
      while (!safe.empty() && safe.back() == '/') safe.pop_back();
      if (!safe.empty() && safe.front() != '/') safe.insert(safe.begin(), '/');
      location = std::move(safe);
    }
  }
  AppendEscapedPath(location, path);
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

// ---- cross-site requests ----

bool SafeMethod(bhttp::verb m) {
  return m == bhttp::verb::get || m == bhttp::verb::head || m == bhttp::verb::options;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "host[:port]" (host may be a bracketed IPv6 literal); false when malformed.
bool SplitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  port = {};
  if (authority.empty()) return false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || host.find(':') != std::string_view::npos) return false;
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
  }
  return port.size() <= 5;
}

// Whether the serialized origin ("scheme://host[:port]") names the authority
// the request was sent to (its Host header). A missing port is the scheme's
// default on both sides.
bool SameOrigin(std::string_view origin, std::string_view host_header) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view default_port;
  if (EqualsFold(scheme, "http")) {
    default_port = "80";
  } else if (EqualsFold(scheme, "https")) {
    default_port = "443";
  } else {
    return false;
  }
  std::string_view o_host, o_port, h_host, h_port;
  if (!SplitHostPort(origin.substr(sep + 3), o_host, o_port)) return false;
  if (!SplitHostPort(TrimOWS(host_header), h_host, h_port)) return false;
  if (o_port.empty()) o_port = default_port;
  if (h_port.empty()) h_port = default_port;
  auto strip_zeros = [](std::string_view p) {
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    return p;
  };
  return EqualsFold(o_host, h_host) && strip_zeros(o_port) == strip_zeros(h_port);
}

// A state-changing request (any method but GET, HEAD and OPTIONS) that a
// browser sent from another site: marked "Sec-Fetch-Site: cross-site", or
// carrying an Origin (including "null") that is not the request's own host and
// not one of the allowed origins. Requests without these headers (curl,
// scripts, agents) are never refused.
bool CrossSiteRefused(const bhttp::request_header<>& head, const Limits& limits) {
  if (SafeMethod(head.method())) return false;
  auto origin_it = head.find(bhttp::field::origin);
  const bool has_origin = origin_it != head.end();
  std::string_view origin = has_origin ? TrimOWS(origin_it->value()) : std::string_view();
  if (has_origin) {
    for (const std::string& allowed : limits.allowed_origins) {
      if (origin == allowed) return false;
    }
  }
  auto site = head.find("Sec-Fetch-Site");
  if (site != head.end() && EqualsFold(TrimOWS(site->value()), "cross-site")) return true;
  if (!has_origin) return false;
  if (origin == "null") return true;
  auto host = head.find(bhttp::field::host);
  return host == head.end() || !SameOrigin(origin, host->value());
}

constexpr std::string_view kCrossSiteBody = R"({"error":"cross-origin request refused"})";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Whether an exception that ended a handler is the cancellation of its
// operations (after the session cancelled it).
bool IsCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

class Session {
 public:
  Session(std::shared_ptr<Server> srv, asio::ip::tcp::socket socket,
          std::shared_ptr<SessionSlot> slot, std::shared_ptr<asio::ssl::context> tls)
      : srv_(std::move(srv)),
        limits_(srv_->GetLimits()),
        stream_(tls != nullptr ? ConnStream(std::move(socket), std::move(tls))
                               : ConnStream(std::move(socket))),
        buffer_(kMaxBufferBytes),
        slot_(std::move(slot)),
        ctx_(st_) {
    slot_->socket = &stream_.socket();
    st_.detach = [this] { srv_->Unregister(slot_.get()); };
    st_.limits = &limits_;
    st_.deadline = &slot_->deadline;
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    try {
      peer_ip_ = ec ? std::string() : IPText(peer_);
    } catch (...) {
    }
    st_.peer_ip = peer_ip_;
  }

  asio::awaitable<void> Run();

 private:
  // Reads and answers one request; false when the connection must close.
  asio::awaitable<bool> ServeOne();
  asio::awaitable<bool> RunBuffered(const Route* route, bool keep_alive);
  asio::awaitable<bool> RunStreaming(const Route* route, bool keep_alive);
  // Runs a buffered handler while the sweep watches for the client going away;
  // false when it went away (nothing more is sent then).
  asio::awaitable<bool> RunHandler(const Handler& handler);
  asio::awaitable<bool> RefuseCrossSite(bool keep_alive);
  asio::awaitable<bool> WriteAnswer(bool keep_alive);
  asio::awaitable<void> Refuse(unsigned status);
  asio::awaitable<void> LingeringClose();
  // TLS: the handshake, under the head time limit; false when it failed.
  asio::awaitable<bool> Handshake();
  // TLS: sends close_notify and waits briefly for the client's.
  asio::awaitable<void> CloseNotify();
  // Writes all of `buffers`, under the send time limit: the deadline moves on
  // with every write that makes progress.
  template <class Buffers>
  asio::awaitable<boost::system::error_code> Write(const Buffers& buffers);
  void Log();
  // Frees what the last request grew (buffers, parsers, answer texts) before
  // the connection waits for its next one.
  void ReleaseIdleMemory();
  // Reads the bytes that are waiting into the buffer, sized by what is there;
  // false at the end of the stream or on an error.
  asio::awaitable<bool> ReadWaiting();
  void SetRequestViews(const bhttp::request_header<>& head);

  std::shared_ptr<Server> srv_;
  const Limits& limits_;
  ConnStream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<SessionSlot> slot_;
  asio::ip::tcp::endpoint peer_;
  std::string peer_ip_;

  std::optional<HeadParser> head_;
  std::optional<BodyParser> full_;
  Context::State st_;
  Context ctx_;
  Clock::time_point start_;
  std::string out_;
  std::string log_;
  std::size_t route_index_ = RequestMetrics::kUnmatched;  // for the request metrics
  bool linger_ = false;    // unread request bytes may follow: close gently
  bool panicked_ = false;  // the last handler ended with a panic
  bool tls_open_ = false;  // TLS: the handshake succeeded
};

asio::awaitable<void> Session::Run() {
  srv_->Register(slot_.get());
  try {
    bool open = true;
    if (stream_.Tls()) open = co_await Handshake();
    while (open) {
      open = co_await ServeOne();
    }
  } catch (...) {
    // Nothing of a session is meant to throw; a fault here ends this
    // connection only, never the server.
    ReportPanic(nullptr, DescribeCurrentException());
  }
  slot_->Disarm();
  if (tls_open_ && !slot_->peer_gone && !slot_->timed_out) {
    // Still registered: the sweep enforces the time limit of the close.
    try {
      co_await CloseNotify();
    } catch (...) {
    }
    slot_->Disarm();
  }
  // Out of the registry before the descriptor may close (the linger's timer
  // closes it): the registry must never shut down a descriptor number that was
  // closed and given to another connection.
  srv_->Unregister(slot_.get());
  if (linger_ && !stream_.Tls() && !slot_->peer_gone && !slot_->timed_out) {
    try {
      co_await LingeringClose();
    } catch (...) {
    }
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  slot_->socket = nullptr;
  srv_->ConnectionClosed();
}

template <class Buffers>
asio::awaitable<boost::system::error_code> Session::Write(const Buffers& buffers) {
  SessionSlot* slot = slot_.get();
  const Limits::Duration limit = limits_.send_timeout;
  // Called before the first write and after each one.
  auto progress = [slot, limit](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    slot->Arm(limit);
    return 64 * 1024;
  };
  auto [ec, n] = co_await asio::async_write(stream_, buffers, progress, kTuple);
  (void)n;
  slot->Disarm();
  co_return ec;
}

asio::awaitable<bool> Session::ServeOne() {
  if (buffer_.size() == 0) {
    // Idle between requests: shutdown (and the connection cap) may close the
    // connection now, and the idle time limit applies until the first byte.
    if (!stream_.socket().is_open() || !srv_->EnterIdle(slot_.get())) co_return false;
    ReleaseIdleMemory();
    slot_->Arm(limits_.idle_timeout);
    if (stream_.Tls()) {
      // Decrypted bytes may already wait in the TLS layer while the socket has
      // nothing: read through it (a small buffer; the layer holds its own).
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kTlsFirstRead), kTuple);
      buffer_.commit(n);
      if (!Server::LeaveIdle(slot_.get()) || ec) co_return false;
    } else {
      // Waiting for readability holds no buffer, so an idle connection costs
      // little more than its descriptor; the first read then takes what came.
      auto [ec] = co_await stream_.socket().async_wait(asio::socket_base::wait_read, kTuple);
      if (!Server::LeaveIdle(slot_.get()) || ec) co_return false;
      const bool read = co_await ReadWaiting();
      if (!read) co_return false;
    }
  }
  // The whole head within the head time limit, counted from its first byte.
  slot_->Arm(limits_.header_timeout);

  head_.emplace();
  head_->header_limit(kMaxHeadBytes);
  head_->body_limit(boost::none);  // checked per route below
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *head_, kTuple);
    (void)n;
    slot_->Disarm();
    if (ec) {
      if (FieldsTooLarge(ec)) {
        co_await Refuse(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 !PeerGone(ec)) {
        co_await Refuse(400);
      }
      co_return false;
    }
  }
  if (!Server::HeadDone(slot_.get())) co_return false;  // closed at the connection cap
  start_ = Clock::now();
  st_.Reset();
  route_index_ = RequestMetrics::kUnmatched;

  const bhttp::request_header<>& head = head_->get();
  // HTTP/1.1 requests name exactly one host.
  if (head.version() >= 11 && head.count(bhttp::field::host) != 1) {
    co_await Refuse(400);
    co_return false;
  }
  std::string_view raw_path;
  std::string_view raw_query;
  if (!SplitTarget(head.target(), raw_path, raw_query) || !PercentDecode(raw_path, st_.path)) {
    co_await Refuse(400);
    co_return false;
  }

  const bool keep_alive = head_->keep_alive();
  if (CrossSiteRefused(head, limits_)) co_return co_await RefuseCrossSite(keep_alive);
  const Route* route = srv_->Routes().Find(head.method(), st_.path, st_.params);
  route_index_ = route != nullptr ? route->index : RequestMetrics::kUnmatched;
  if (route != nullptr && route->kind == RouteKind::kStreaming) {
    co_return co_await RunStreaming(route, keep_alive);
  }
  co_return co_await RunBuffered(route, keep_alive);
}

void Session::ReleaseIdleMemory() {
  // Small texts keep their capacity (the next answer reuses it); large ones
  // would otherwise stay with an idle keep-alive connection.
  constexpr std::size_t kKeep = 4096;
  auto release = [](std::string& s) {
    if (s.capacity() > kKeep) std::string().swap(s);
  };
  release(out_);
  release(log_);
  release(st_.body_out);
  release(st_.stream_out);
  head_.reset();
  full_.reset();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
}

asio::awaitable<bool> Session::ReadWaiting() {
  auto& socket = stream_.socket();
  boost::system::error_code ec;
  const std::size_t waiting = socket.available(ec);
  if (ec) co_return false;
  const std::size_t want = std::clamp<std::size_t>(waiting, 512, kReadChunk);
  auto space = buffer_.prepare(want);
  // A read that does not wait, without switching the socket to non-blocking
  // mode for the handlers that take the connection over.
  ssize_t got;
  do {
    got = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    buffer_.commit(static_cast<std::size_t>(got));
    co_return true;
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
  // Woken without data after all: read as usual.
  std::size_t n = 0;
  std::tie(ec, n) = co_await stream_.Plain().async_read_some(space, kTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

void Session::SetRequestViews(const bhttp::request_header<>& head) {
  st_.head = &head;
  st_.target = head.target();
  std::string_view raw_path;
  SplitTarget(st_.target, raw_path, st_.raw_query);
  st_.peer = peer_;
}

asio::awaitable<bool> Session::RefuseCrossSite(bool keep_alive) {
  SetRequestViews(head_->get());
  ctx_.Send(403, kJsonType, std::string(kCrossSiteBody));
  // The body, if any, stays unread: close after the answer.
  const bool body_read = head_->is_done();
  if (!body_read) linger_ = true;
  Log();
  co_return co_await WriteAnswer(keep_alive && body_read);
}

asio::awaitable<bool> Session::RunBuffered(const Route* route, bool keep_alive) {
  // The whole body first.
  const bhttp::request_header<>* head = &head_->get();
  full_.reset();
  if (!head_->is_done()) {
    const std::uint64_t limit = limits_.BodyLimit(st_.path);
    if (head_->content_length() && *head_->content_length() > limit) {
      co_await Refuse(413);
      co_return false;
    }
    auto expect = head->find(bhttp::field::expect);
    if (expect != head->end() && EqualsFold(expect->value(), "100-continue") &&
        head->version() >= 11) {
      const boost::system::error_code wec = co_await Write(asio::buffer(kContinueAnswer));
      if (wec) co_return false;
    }
    full_.emplace(std::move(*head_));
    full_->body_limit(limit);
    // The body time limit runs between two reads.
    boost::system::error_code ec;
    while (!ec && !full_->is_done()) {
      slot_->Arm(limits_.body_timeout);
      std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buffer_, *full_, kTuple);
    }
    slot_->Disarm();
    if (ec == bhttp::error::body_limit) {
      co_await Refuse(413);
      co_return false;
    }
    if (FieldsTooLarge(ec)) {  // a trailer field or section, or a chunk extension
      co_await Refuse(431);
      co_return false;
    }
    if (ec) {
      // Cut short, timed out or malformed: the request never arrived whole.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          !PeerGone(ec) && !slot_->timed_out) {
        co_await Refuse(400);
      }
      co_return false;
    }
    head = &full_->get();
    st_.body = &full_->get().body();
  }
  SetRequestViews(*head);
  // A handler may stream a large answer itself (Context::BeginStream).
  st_.OfferStream(stream_, keep_alive && !srv_->Stopping(), limits_.send_timeout);

  const Handler* handler = nullptr;
  if (route != nullptr) {
    handler = &route->handler;
  } else if (auto to = srv_->Routes().TrailingSlashTarget(head->method(), st_.path)) {
    // The trailing-slash redirect.
    const unsigned code = head->method() == bhttp::verb::get ? 301 : 307;
    std::string location = RedirectLocation(*head, *to, st_.raw_query);
    if (!ReleaseMode()) {
      DebugPrint("redirecting request " + std::to_string(code) + ": " + st_.path + " --> " +
                 location);
    }
    ctx_.SetHeader("Location", location);
    std::string body;
    if (head->method() == bhttp::verb::get || head->method() == bhttp::verb::head) {
      body = "<a href=\"";
      AppendHtmlEscaped(body, location);
      body += "\">";
      body += bhttp::obsolete_reason(static_cast<bhttp::status>(code));
      body += "</a>.\n\n";
      ctx_.Send(code, "text/html; charset=utf-8", std::move(body));
    } else {
      ctx_.Send(code, {}, {});
    }
  } else {
    st_.status = 404;
    handler = &srv_->Routes().NoRouteHandler();
  }

  if (handler != nullptr && *handler) {
    const bool answered = co_await RunHandler(*handler);
    if (!answered) co_return false;
    if (st_.handler_wrote) {
      // The answer was streamed: it is on the wire already, or was cut off.
      Log();
      co_return !panicked_ && st_.handler_keep_alive && !srv_->Stopping();
    }
  }
  const bool close_after = st_.status < 200;  // an informational status as the answer
  Log();
  co_return co_await WriteAnswer(keep_alive && !close_after);
}

asio::awaitable<bool> Session::RunHandler(const Handler& handler) {
  std::exception_ptr failure;
  slot_->handler_running = true;
  slot_->watch_since.store(SteadyNanos(), std::memory_order_relaxed);
  try {
    co_await handler(ctx_);
  } catch (...) {
    failure = std::current_exception();
  }
  slot_->watch_since.store(0, std::memory_order_relaxed);
  slot_->handler_running = false;

  if (slot_->peer_gone) {
    // The client went away while its request was handled; the sweep has closed
    // the connection and cancelled the handler. Its cancellation is no panic:
    // the request is logged with the status it had recorded, and nothing is sent.
    if (failure && !IsCancellation(failure)) {
      std::optional<Panic> panic;
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        panic = DescribeCurrentException();
      }
      co_await ReportPanicAsync(st_.head, std::move(*panic));
    }
    st_.errors.emplace_back("the client closed the connection before the answer");
    Log();
    co_return false;
  }
  panicked_ = failure != nullptr;
  if (failure) {
    std::optional<Panic> panic;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      panic = DescribeCurrentException();
    }
    co_await ReportPanicAsync(st_.head, *panic);
    if (panic->broken_pipe) {
      st_.errors.push_back(panic->value);
      Log();
      co_return false;
    }
    if (!st_.written) ctx_.Send(500, {}, {});
  }
  co_return true;
}

asio::awaitable<bool> Session::RunStreaming(const Route* route, bool keep_alive) {
  SetRequestViews(head_->get());
  st_.stream = &stream_;
  st_.buffer = &buffer_;
  st_.parser = &*head_;

  std::optional<Panic> panic;
  try {
    co_await route->handler(ctx_);
  } catch (...) {
    panic = DescribeCurrentException();
  }
  slot_->Disarm();  // whatever time limit the handler set
  if (panic) co_await ReportPanicAsync(st_.head, *panic);

  if (st_.handler_wrote) {
    // The handler answered on the connection itself. When it ends the connection,
    // request bytes may still be unread (the answer came before the body): close gently.
    Log();
    const bool keep = !panic && st_.handler_keep_alive && !srv_->Stopping();
    if (!keep && !panic) linger_ = true;
    co_return keep;
  }
  if (panic && (st_.taken || panic->broken_pipe)) {
    // The connection is in an unknown state: no answer, close.
    if (panic->broken_pipe) st_.errors.push_back(panic->value);
    Log();
    co_return false;
  }
  if (panic && !st_.written) ctx_.Send(500, {}, {});
  // An answer recorded with Send. The request body may still be on the wire
  // when the handler did not read it: close after the answer then.
  const bool body_read = !st_.taken && head_->is_done();
  if (!body_read) linger_ = true;
  Log();
  co_return co_await WriteAnswer(keep_alive && body_read && st_.status >= 200);
}

void Session::Log() {
  log_.clear();
  LogEntry e;
  e.finished = std::chrono::system_clock::now();
  e.status = st_.status;
  e.latency = Clock::now() - start_;
  e.client_ip = ctx_.ClientIP();
  if (st_.head != nullptr) e.method = st_.head->method_string();
  e.path = st_.path;
  e.raw_query = st_.raw_query;
  e.errors = st_.errors;
  AppendLogLine(log_, e, srv_->Colors());
  logger::WriteWhole(STDOUT_FILENO, log_);
  if (RequestMetrics* m = srv_->Metrics()) {
    const std::uint64_t in = st_.body != nullptr ? st_.body->size() : 0;
    m->Record(route_index_,
              st_.head != nullptr ? st_.head->method() : boost::beast::http::verb::unknown,
              st_.status, e.latency, in, st_.body_view.size());
  }
}

asio::awaitable<bool> Session::WriteAnswer(bool keep_alive) {
  keep_alive = keep_alive && !srv_->Stopping();
  const bool head_request = st_.head != nullptr && st_.head->method() == bhttp::verb::head;
  std::string_view body = st_.body_view;
  BuildHead(out_, st_, body, keep_alive, st_.head != nullptr ? st_.head->version() : 11);
  if (head_request || !BodyAllowed(st_.status)) body = {};
  if (stream_.Tls() && !body.empty() && body.size() <= kTlsCoalesceBytes) {
    // The TLS stream encrypts one buffer per write: a small answer goes out
    // whole, as one record and one write, rather than head and body apart.
    out_.append(body);
    body = {};
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_),
                                         asio::buffer(body.data(), body.size())};
  boost::system::error_code ec = co_await Write(bufs);
  co_return !ec && keep_alive;
}

asio::awaitable<void> Session::Refuse(unsigned status) {
  std::string_view text = RefusalText(status);
  out_.clear();
  AppendStatusLine(out_, status);
  out_ += "Content-Type: text/plain; charset=utf-8\r\n";
  out_ += DateLine();
  out_ += "Content-Length: ";
  AppendUnsigned(out_, text.size());
  out_ += "\r\nConnection: close\r\n\r\n";
  out_ += text;
  boost::system::error_code ec = co_await Write(asio::buffer(out_));
  if (!ec) linger_ = true;
}

// After an answer that leaves request bytes unread: stop sending, then read
// and drop what the client still sends for a moment, so that closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> Session::LingeringClose() {
  beast::tcp_stream& plain = stream_.Plain();
  boost::system::error_code ec;
  plain.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  plain.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < (1u << 20)) {
    auto [rec, n] = co_await plain.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  plain.expires_never();
}

asio::awaitable<bool> Session::Handshake() {
  // Waiting for the client's hello counts as idle: a stop or the connection
  // cap may close the connection meanwhile.
  if (!srv_->EnterIdle(slot_.get())) co_return false;
  slot_->Arm(limits_.header_timeout);
  auto [ec] = co_await stream_.TlsLayer().async_handshake(asio::ssl::stream_base::server, kTuple);
  slot_->Disarm();
  if (ec) {
    if (!srv_->Stopping() && slot_->state.load() != SessionSlot::kClosing) {
      srv_->HandshakeFailed(peer_ip_, slot_->timed_out ? std::string("timed out") : ec.message());
    }
    co_return false;
  }
  tls_open_ = true;
  co_return true;
}

asio::awaitable<void> Session::CloseNotify() {
  if (!stream_.socket().is_open()) co_return;
  Limits::Duration limit = kCloseNotifyLimit;
  if (limits_.send_timeout.count() > 0) limit = std::min(limit, limits_.send_timeout);
  slot_->Arm(limit);
  // Sends ours, then reads (and drops) what the client still sends until its
  // own close_notify or the end of the stream: the answer is not reset away.
  auto [ec] = co_await stream_.TlsLayer().async_shutdown(kTuple);
  (void)ec;
}

}  // namespace

asio::awaitable<void> RunSession(std::shared_ptr<Server> srv, asio::ip::tcp::socket socket,
                                 std::shared_ptr<SessionSlot> slot,
                                 std::shared_ptr<boost::asio::ssl::context> tls) {
  Session session(std::move(srv), std::move(socket), std::move(slot), std::move(tls));
  co_await session.Run();
}

}  // namespace morla::http
