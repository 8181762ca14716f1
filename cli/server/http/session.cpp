#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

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
#include "cli/server/http/context_state.h"
#include "cli/server/http/html_escape.h"
#include "cli/server/http/mime.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/recovery.h"
#include "cli/server/http/request_log.h"
#include "cli/server/http/safe_parser.h"
#include "cli/server/http/server_state.h"
#include "cli/server/http/url.h"
#include "pkg/logger/write.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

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

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second and thread.
std::string_view DateLine() {
  struct Cache {
    std::time_t second = -1;
    char text[64] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size =
        std::strftime(cache.text, sizeof cache.text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

void AppendStatusLine(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  AppendUnsigned(out, status);
  out += ' ';
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason.front() == '<') {
    out += "status code ";
    AppendUnsigned(out, status);
  } else {
    out += reason;
  }
  out += "\r\n";
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        token = true;
        break;
      default:
        break;
    }
    if (!token) return false;
  }
  return true;
}

// Header values never carry line breaks or NUL into the answer.
void AppendHeaderValue(std::string& out, std::string_view v) {
  for (char ch : v) out += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
}

bool BodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// Builds the head of the recorded answer into `out`.
void BuildHead(std::string& out, const Context::State& st, std::string_view body, bool keep_alive,
               unsigned version) {
  out.clear();
  AppendStatusLine(out, st.status);
  bool have_type = false;
  for (const auto& [name, value] : st.headers) {
    if (!ValidHeaderName(name) || EqualsFold(name, "Content-Length") ||
        EqualsFold(name, "Transfer-Encoding") || EqualsFold(name, "Connection") ||
        EqualsFold(name, "Date")) {
      continue;
    }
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

bool PeerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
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

class Session {
 public:
  Session(std::shared_ptr<Server> srv, asio::ip::tcp::socket socket)
      : srv_(std::move(srv)), stream_(std::move(socket)), buffer_(kMaxBufferBytes), ctx_(st_) {
    slot_.fd = stream_.socket().native_handle();
    st_.detach = [this] { srv_->Unregister(&slot_); };
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    peer_ip_ = ec ? std::string() : IPText(peer_);
  }

  asio::awaitable<void> Run();

 private:
  // Reads and answers one request; false when the connection must close.
  asio::awaitable<bool> ServeOne();
  asio::awaitable<bool> RunBuffered(const Route* route, bool keep_alive);
  asio::awaitable<bool> RunStreaming(const Route* route, bool keep_alive);
  asio::awaitable<bool> WriteAnswer(bool keep_alive);
  asio::awaitable<void> Refuse(unsigned status);
  asio::awaitable<void> LingeringClose();
  void Log();
  void SetRequestViews(const bhttp::request_header<>& head);

  std::shared_ptr<Server> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  SessionSlot slot_;
  asio::ip::tcp::endpoint peer_;
  std::string peer_ip_;

  std::optional<HeadParser> head_;
  std::optional<BodyParser> full_;
  Context::State st_;
  Context ctx_;
  Clock::time_point start_;
  std::string out_;
  std::string log_;
  bool linger_ = false;  // unread request bytes may follow: close gently
};

asio::awaitable<void> Session::Run() {
  srv_->Register(&slot_);
  try {
    while (co_await ServeOne()) {
    }
    if (linger_) co_await LingeringClose();
  } catch (...) {
    // Nothing of a session is meant to throw; a fault here ends this
    // connection only, never the server.
    ReportPanic(nullptr, DescribeCurrentException());
  }
  srv_->Unregister(&slot_);
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

asio::awaitable<bool> Session::ServeOne() {
  if (buffer_.size() == 0) {
    // Idle between requests: shutdown may close the connection now.
    if (!srv_->EnterIdle(&slot_)) co_return false;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    if (!Server::LeaveIdle(&slot_) || ec) co_return false;
    buffer_.commit(n);
  }

  head_.emplace();
  head_->header_limit(kMaxHeadBytes);
  head_->body_limit(boost::none);  // checked per route below
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *head_, kTuple);
    (void)n;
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
  start_ = Clock::now();
  st_.Reset();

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
  const Route* route = srv_->Routes().Find(head.method(), st_.path, st_.params);
  if (route != nullptr && route->kind == RouteKind::kStreaming) {
    co_return co_await RunStreaming(route, keep_alive);
  }
  co_return co_await RunBuffered(route, keep_alive);
}

void Session::SetRequestViews(const bhttp::request_header<>& head) {
  st_.head = &head;
  st_.target = head.target();
  std::string_view raw_path;
  SplitTarget(st_.target, raw_path, st_.raw_query);
  st_.peer = peer_;
}

asio::awaitable<bool> Session::RunBuffered(const Route* route, bool keep_alive) {
  // The whole body first.
  const bhttp::request_header<>* head = &head_->get();
  full_.reset();
  if (!head_->is_done()) {
    if (head_->content_length() && *head_->content_length() > kMaxBodyBytes) {
      co_await Refuse(413);
      co_return false;
    }
    auto expect = head->find(bhttp::field::expect);
    if (expect != head->end() && EqualsFold(expect->value(), "100-continue") &&
        head->version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      (void)n;
      if (ec) co_return false;
    }
    full_.emplace(std::move(*head_));
    full_->body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *full_, kTuple);
    (void)n;
    if (ec == bhttp::error::body_limit) {
      co_await Refuse(413);
      co_return false;
    }
    if (FieldsTooLarge(ec)) {  // a trailer field or section
      co_await Refuse(431);
      co_return false;
    }
    if (ec) {
      // Cut short or malformed: the request never arrived whole.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          !PeerGone(ec)) {
        co_await Refuse(400);
      }
      co_return false;
    }
    head = &full_->get();
    st_.body = &full_->get().body();
  }
  SetRequestViews(*head);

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

  bool close_after = false;
  if (handler != nullptr && *handler) {
    std::optional<Panic> panic;
    try {
      co_await (*handler)(ctx_);
    } catch (...) {
      panic = DescribeCurrentException();
    }
    if (panic) {
      ReportPanic(st_.head, *panic);
      if (panic->broken_pipe) {
        st_.errors.push_back(panic->value);
        Log();
        co_return false;
      }
      if (!st_.written) ctx_.Send(500, {}, {});
    }
  }
  if (st_.status < 200) close_after = true;  // an informational status as the answer
  Log();
  co_return co_await WriteAnswer(keep_alive && !close_after);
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
  if (panic) ReportPanic(st_.head, *panic);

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
  e.client_ip = st_.head != nullptr ? ClientIP(*st_.head, peer_ip_) : std::string_view(peer_ip_);
  if (st_.head != nullptr) e.method = st_.head->method_string();
  e.path = st_.path;
  e.raw_query = st_.raw_query;
  e.errors = st_.errors;
  AppendLogLine(log_, e, srv_->Colors());
  logger::WriteWhole(STDOUT_FILENO, log_);
}

asio::awaitable<bool> Session::WriteAnswer(bool keep_alive) {
  keep_alive = keep_alive && !srv_->Stopping();
  const bool head_request = st_.head != nullptr && st_.head->method() == bhttp::verb::head;
  std::string_view body = st_.body_view;
  BuildHead(out_, st_, body, keep_alive, st_.head != nullptr ? st_.head->version() : 11);
  if (head_request || !BodyAllowed(st_.status)) body = {};
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_),
                                         asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
  (void)n;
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
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTuple);
  (void)n;
  if (!ec) linger_ = true;
}

// After an answer that leaves request bytes unread: stop sending, then read
// and drop what the client still sends for a moment, so that closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> Session::LingeringClose() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < (1u << 20)) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  stream_.expires_never();
}

}  // namespace

asio::awaitable<void> RunSession(std::shared_ptr<Server> srv, asio::ip::tcp::socket socket) {
  Session session(std::move(srv), std::move(socket));
  co_await session.Run();
}

}  // namespace morla::http
