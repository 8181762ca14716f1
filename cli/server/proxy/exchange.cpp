#include "cli/server/proxy/exchange.h"
#include "cli/server/proxy/tls_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "cli/server/http/wire.h"
#include "cli/server/proxy/heads.h"
#include "cli/server/proxy/relay.h"
#include "cli/server/proxy/rewrite.h"
#include "cli/server/proxy/tunnel.h"
#include "cli/server/proxy/upload.h"
#include "pkg/logger/logger.h"

namespace morla::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr std::uint32_t kResponseHeadLimit = 1 << 20;
// The most the client's read buffer holds while the proxy reads the request body:
// Beast bounds neither a chunk line nor the trailers by the head limit.
constexpr std::size_t kClientBufferLimit = (1 << 20) + (64 << 10);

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

// Counts what went over a connection to the service, then closes it.
void CloseUpstream(UpstreamConnection& conn) {
  conn.CountBytes();
  CloseSocket(conn.socket);
}

bool IsIdempotent(bhttp::verb v) {
  return v == bhttp::verb::get || v == bhttp::verb::head || v == bhttp::verb::options ||
         v == bhttp::verb::trace;
}

// The proxy's own answer. The gateway failures (502, 504) have an empty body; a
// request refused for its own faults gets its status as text and closes the
// connection, as the HTTP server's own refusals do.
std::string OwnAnswer(unsigned status, bool client_http11, bool keep_alive) {
  std::string line = StatusLine(status, {});
  if (status == 502 || status == 504) {
    return line + "Content-Length: 0\r\n" + std::string(ConnectionLine(client_http11, keep_alive)) +
           "\r\n";
  }
  const std::string text = line.substr(9, line.size() - 11);  // "400 Bad Request"
  return line + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// One exchange: the client's request forwarded to the agent and its answer
// passed back. Its coroutines run on the exchange's strand. The main line
// connects, sends the head and reads the answer's head; the upload streams the
// request body beside it and then watches the client; the answer goes out
// through a relay (relay.h) or, after a protocol switch, a tunnel (tunnel.h).
template <class Stream>
class Exchange final : public UploadListener,
                       public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  enum class Phase { kStarting, kConnecting, kSendingHead, kAwaitingHead, kAnswering, kTunnel };

  Exchange(const asio::any_io_executor& strand, ForwardingClient& forwarder, ProxyTarget target,
           ClientSide<Stream>&& client, HeadParser&& head, const ProxyLimits& limits)
      : strand_(strand),
        forwarder_(forwarder),
        target_(std::move(target)),
        limits_(limits),
        client_(std::move(client)),
        client_io_(client_.stream, strand, limits.client_body, limits.client_send),
        request_(std::move(head)),
        head_fields_(CountFields(request_.get())),
        head_limit_(strand, limits.agent_read) {
    request_.body_limit(boost::none);
    auto length = request_.content_length();
    chunked_ = request_.chunked();
    has_body_ = chunked_ || (length && *length > 0);
    const auto& req = request_.get();
    auto expect = req.find(bhttp::field::expect);
    expects_continue_ = has_body_ && req.version() >= 11 && expect != req.end() &&
                        beast::iequals(expect->value(), "100-continue");
    upload_.emplace(strand, client_.stream, client_io_, client_.buffer,
                    typename Upload<Stream>::Request{request_, head_fields_, has_body_, chunked_},
                    *this);
    // Caps the client's read buffer for the time of the exchange (never raising a
    // cap the HTTP server has set).
    buffer_cap_before_ = client_.buffer.max_size();
    client_.buffer.max_size(std::min(
        buffer_cap_before_, std::max(kClientBufferLimit, client_.buffer.size() + kCopyBufferSize)));
  }

  // Returns once nothing of the exchange touches the client's side any more.
  static asio::awaitable<std::optional<Served<Stream>>> Run(std::shared_ptr<Exchange> self);

  // ---- UploadListener
  void BodySent() override {
    request_sent_ = true;
    StartHeadClock();
  }
  void AgentWriteFailed(const boost::system::error_code& ec) override {
    // One that takes nothing for the send limit gets no further chance; else the
    // main line finds out when it reads the answer.
    if (ec == asio::error::timed_out) AgentTimedOut("write request body: i/o timeout");
    request_sent_ = true;
    StartHeadClock();
  }
  void ClientFailed(std::string why, unsigned status, bool gone) override {
    if (client_gone_ && status == 400) status = 502;  // not malformed: cut off
    client_gone_ = client_gone_ || gone;
    Abandon(std::move(why), status);
  }

 private:
  // Why the exchange was abandoned from the client's side.
  struct Abandonment {
    std::string why;
    unsigned status = 502;  // what the client is answered then
  };

  asio::awaitable<ProxyOutcome> Serve();
  asio::awaitable<ProxyOutcome> Refuse(RequestRefusal refusal);
  asio::awaitable<ProxyOutcome> Forward();
  asio::awaitable<ProxyOutcome> FailBeforeAnswer(std::string err, unsigned status = 502);
  asio::awaitable<ProxyOutcome> FailFromClient();
  asio::awaitable<ProxyOutcome> SwitchProtocols(ProxyResponseParser& parser);
  asio::awaitable<ProxyOutcome> StreamAnswer(ProxyResponseParser& parser);
  asio::awaitable<bool> WriteClient(std::string data);
  asio::awaitable<void> DrainRequestBody();
  Served<Stream> HandBack(ProxyOutcome outcome, std::exception_ptr failure);
  std::string RequestHead() const;

  // The client left or its request broke: stop everything that waits on the agent.
  void Abandon(std::string why, unsigned status = 502) {
    if (!abandoned_) abandoned_ = Abandonment{std::move(why), status};
    dial_.Cancel();
    if (upstream_) CloseUpstream(*upstream_);
  }
  // The agent did not take the request in time: give up on it.
  void AgentTimedOut(std::string what) {
    if (agent_timeout_.empty()) agent_timeout_ = std::move(what);
    if (upstream_) CloseUpstream(*upstream_);
  }
  // A new connection to the agent for this exchange.
  void UseUpstream(std::shared_ptr<UpstreamConnection> conn) {
    upstream_ = std::move(conn);
    upstream_io_.emplace(upstream_->socket, strand_, limits_.agent_read, limits_.agent_send);
  }
  // Starts the clock of the answer's head once the request is out whole and the
  // head is still awaited.
  void StartHeadClock() {
    if (phase_ == Phase::kAwaitingHead && request_sent_ && upstream_) {
      head_limit_.Start(upstream_->socket);
    }
  }
  // Once the agent's answer has been read whole, its connection goes back to the
  // pool at once, before the last bytes reach the client, so that the client's
  // next request finds it there.
  void ReleaseUpstream(ProxyResponseParser& parser) {
    if (!upstream_) return;
    if (parser.keep_alive() && !upload_->Failed() && (!has_body_ || upload_->BodySent()) &&
        upstream_->socket.is_open()) {
      forwarder_.Release(std::move(upstream_));
      upstream_.reset();
    }
  }

  asio::any_io_executor strand_;
  ForwardingClient& forwarder_;
  ProxyTarget target_;
  ProxyLimits limits_;

  // The client's side and its request.
  ClientSide<Stream> client_;
  TimedStream<Stream> client_io_;  // under the body read and send limits
  std::size_t buffer_cap_before_ = 0;
  ProxyRequestParser request_;
  FieldCounts head_fields_;
  bool has_body_ = false;
  bool chunked_ = false;
  bool expects_continue_ = false;  // the client waits for "100 Continue" before its body
  bool continue_sent_ = false;

  // The agent's side.
  ForwardingRoute route_;
  OutgoingRequest out_;
  std::shared_ptr<UpstreamConnection> upstream_;
  std::optional<TimedSocket> upstream_io_;  // under the agent's read and send limits
  DialCanceller dial_;
  WaitLimit head_limit_;  // the wait for the answer's head, from the end of the request

  Phase phase_ = Phase::kStarting;
  bool request_sent_ = false;  // the request went out whole, or its upload ended
  bool client_gone_ = false;
  std::optional<Abandonment> abandoned_;
  std::string agent_timeout_;  // the agent did not take the request in time
  std::optional<Upload<Stream>> upload_;
};

template <class Stream>
asio::awaitable<std::optional<Served<Stream>>> Exchange<Stream>::Run(
    std::shared_ptr<Exchange> self) {
  std::exception_ptr failure;
  ProxyOutcome outcome;
  try {
    outcome = co_await self->Serve();
  } catch (...) {
    failure = std::current_exception();
    self->Abandon("internal failure");
  }
  try {
    // Nothing may touch the client's side once it is handed back.
    co_await self->upload_->Stop();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  co_return self->HandBack(std::move(outcome), failure);
}

template <class Stream>
Served<Stream> Exchange<Stream>::HandBack(ProxyOutcome outcome, std::exception_ptr failure) {
  client_.buffer.max_size(buffer_cap_before_);
  // The caller still refers to the request head it parsed (method, target).
  return Served<Stream>{std::move(outcome), std::move(client_),
                        std::move(static_cast<bhttp::request_header<>&>(request_.get())), failure};
}

template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::Serve() {
  const auto& req = request_.get();
  RequestRefusal refusal = CheckRequestHead(req, ClientAddress(client_.peer));
  if (refusal.status == 0 && req.count(bhttp::field::transfer_encoding) > 0 && !chunked_) {
    // Accepted above but not framed as chunked by the parser: never guess.
    refusal = {400, "Transfer-Encoding not understood"};
  }
  if (refusal.status != 0) co_return co_await Refuse(std::move(refusal));
  co_return co_await Forward();
}

// A request the proxy does not forward: answered at once. The connection closes,
// as a body it may carry is left unread.
template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::Refuse(RequestRefusal refusal) {
  ProxyOutcome outcome;
  outcome.status = refusal.status;
  outcome.client_error = std::move(refusal.reason);
  co_await WriteClient(OwnAnswer(refusal.status, true, false));
  co_return outcome;
}

template <class Stream>
asio::awaitable<bool> Exchange<Stream>::WriteClient(std::string data) {
  auto [ec, n] = co_await asio::async_write(client_io_, asio::buffer(data), kTuple);
  if (ec) client_gone_ = true;
  co_return !ec;
}

// Reads and drops what is left of a request body the agent never got. Does not
// start when the client waits for a "100 Continue" that was never sent: it would
// never send the body.
template <class Stream>
asio::awaitable<void> Exchange<Stream>::DrainRequestBody() {
  if (!has_body_ || upload_->BodySent() || client_gone_ || abandoned_) co_return;
  if (expects_continue_ && !continue_sent_) co_return;
  const bool drained = co_await upload_->Drain();
  if (!drained) client_gone_ = true;
}

// A failure before the agent's answer: log it, answer 502 (or `status`).
template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::FailBeforeAnswer(std::string err, unsigned status) {
  logger::Error("proxy error: ", err);
  co_await upload_->Stop();
  if (upstream_) {
    CloseUpstream(*upstream_);
    upstream_.reset();
  }
  const bool gateway = status == 502 || status == 504;
  if (gateway) co_await DrainRequestBody();
  const auto& req = request_.get();
  const bool http11 = req.version() >= 11;
  const bool keep =
      gateway && req.keep_alive() && !client_gone_ && (!has_body_ || upload_->BodySent());
  ProxyOutcome outcome;
  outcome.status = status;
  if (!gateway) outcome.client_error = err;
  if (!client_gone_) {
    const bool written = co_await WriteClient(OwnAnswer(status, http11, keep));
    outcome.keep_alive = written && keep;
  }
  co_return outcome;
}

// The exchange was abandoned from the client's side, or the agent did not take the
// request in time.
template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::FailFromClient() {
  if (abandoned_) co_return co_await FailBeforeAnswer(abandoned_->why, abandoned_->status);
  if (!agent_timeout_.empty()) co_return co_await FailBeforeAnswer(agent_timeout_, 504);
  co_return co_await FailBeforeAnswer("client request incomplete");
}

template <class Stream>
std::string Exchange<Stream>::RequestHead() const {
  std::string s = out_.method;
  s += ' ';
  if (route_.via_proxy) s += "http://" + target_.authority;
  s += out_.target;
  s += " HTTP/1.1\r\n";
  http::AppendHeaderLine(s, "Host", out_.host);
  s += HeaderLines(out_.headers);
  if (route_.via_proxy && !route_.proxy_authorization.empty()) {
    http::AppendHeaderLine(s, "Proxy-Authorization", route_.proxy_authorization);
  }
  const auto& req = request_.get();
  if (chunked_) {
    s += "Transfer-Encoding: chunked\r\n";
    std::vector<std::string> names;
    for (auto it = req.find(bhttp::field::trailer);
         it != req.end() && it->name() == bhttp::field::trailer; ++it) {
      names.emplace_back(it->value());
    }
    if (!names.empty()) http::AppendHeaderLine(s, "Trailer", JoinNames(names));
  } else if (has_body_) {
    s += "Content-Length: " + std::to_string(*request_.content_length()) + "\r\n";
  } else if (req.method() == bhttp::verb::post || req.method() == bhttp::verb::put ||
             req.method() == bhttp::verb::patch) {
    s += "Content-Length: 0\r\n";
  }
  s += "\r\n";
  return s;
}

template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::Forward() {
  auto self = this->shared_from_this();
  const auto& req = request_.get();

  auto rewritten = RewriteRequest(req, target_, ClientAddress(client_.peer));
  if (rewritten.err) co_return co_await FailBeforeAnswer(rewritten.err.Text());
  out_ = std::move(rewritten.value);
  auto route = forwarder_.RouteFor(target_);
  if (route.err) co_return co_await FailBeforeAnswer(route.err.Text());
  route_ = std::move(route.value);

  // Without a body the upload only watches the client, from the start.
  if (!has_body_) upload_->Start(nullptr, self);
  const std::string head = RequestHead();

  std::optional<ProxyResponseParser> parser;
  for (int attempt = 0;; ++attempt) {
    phase_ = Phase::kConnecting;
    auto conn = co_await forwarder_.Acquire(route_, &dial_, attempt > 0, limits_.connect);
    if (conn.err) {
      if (abandoned_) co_return co_await FailFromClient();
      co_return co_await FailBeforeAnswer(conn.err.Text(), dial_.TimedOut() ? 504 : 502);
    }
    UseUpstream(std::move(conn.value));
    if (client_gone_) co_return co_await FailFromClient();
    const bool reused = upstream_->reused;

    phase_ = Phase::kSendingHead;
    auto [wec, wn] = co_await asio::async_write(*upstream_io_, asio::buffer(head), kTuple);
    if (wec) {
      if (client_gone_) co_return co_await FailFromClient();
      if (wec == asio::error::timed_out) {
        co_return co_await FailBeforeAnswer("write request: i/o timeout", 504);
      }
      if (reused && attempt == 0) {
        CloseUpstream(*upstream_);
        continue;  // a pooled connection the agent had closed: nothing was sent
      }
      co_return co_await FailBeforeAnswer("write request: " + wec.message());
    }

    if (has_body_ && !upload_->Started()) {
      if (expects_continue_) {
        const bool continued = co_await WriteClient(std::string(http::kContinueAnswer));
        if (!continued) {
          co_return co_await FailBeforeAnswer("client closed the connection");
        }
        continue_sent_ = true;
      }
      upload_->Start(&*upstream_io_, self);
    }

    // Read the answer's head; informational answers other than 101 are dropped.
    // Its clock starts once the request is out whole (the body may take long to
    // arrive from the client), and again after each informational answer.
    phase_ = Phase::kAwaitingHead;
    if (!has_body_) request_sent_ = true;
    StartHeadClock();
    boost::system::error_code rec;
    bool head_timed_out = false;
    for (;;) {
      parser.emplace();
      parser->header_limit(kResponseHeadLimit);
      parser->body_limit(boost::none);
      if (req.method() == bhttp::verb::head) parser->skip(true);
      std::tie(rec, std::ignore) =
          co_await bhttp::async_read_header(upstream_->socket, upstream_->buffer, *parser, kTuple);
      head_timed_out = head_limit_.Stop();
      if (rec) break;
      unsigned status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) break;
      StartHeadClock();
    }
    phase_ = Phase::kAnswering;
    if (!rec) break;
    // The send limit of the body's upload cancels this read too.
    if (agent_timeout_.empty() && upstream_io_->WriteTimedOut()) {
      agent_timeout_ = "write request body: i/o timeout";
    }
    if (client_gone_ || abandoned_ || !agent_timeout_.empty()) co_return co_await FailFromClient();
    if (head_timed_out) co_return co_await FailBeforeAnswer("read response: i/o timeout", 504);
    if (reused && attempt == 0 && http::PeerClosed(rec) && !has_body_ &&
        IsIdempotent(req.method())) {
      CloseUpstream(*upstream_);
      continue;  // the agent closed the pooled connection as the request went out
    }
    co_return co_await FailBeforeAnswer("read response: " + rec.message());
  }

  if (parser->get().result_int() == 101) co_return co_await SwitchProtocols(*parser);
  co_return co_await StreamAnswer(*parser);
}

template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::SwitchProtocols(ProxyResponseParser& parser) {
  const auto& res = parser.get();
  const std::string res_upgrade = UpgradeType(res);
  if (!IsPrintableASCII(res_upgrade)) {
    co_return co_await FailBeforeAnswer("backend tried to switch to invalid protocol " +
                                        logger::Quote(res_upgrade));
  }
  if (!beast::iequals(res_upgrade, out_.upgrade)) {
    co_return co_await FailBeforeAnswer("backend tried to switch protocol " +
                                        logger::Quote(res_upgrade) + " when " +
                                        logger::Quote(out_.upgrade) + " was requested");
  }
  co_await upload_->Stop();
  if (client_gone_ || (has_body_ && !upload_->BodySent())) co_return co_await FailFromClient();

  ProxyOutcome outcome;
  outcome.status = 101;
  outcome.keep_alive = false;
  const bool switched =
      co_await WriteClient(StatusLine(101, res.reason()) + HeaderLines(res) + "\r\n");
  if (!switched) {
    CloseUpstream(*upstream_);
    co_return outcome;
  }
  phase_ = Phase::kTunnel;
  if (client_.on_switched) client_.on_switched();
  // Neither direction has a read limit now (a switched protocol may stay quiet for
  // long); TCP keep-alive finds a client that is gone, as it does for the agent.
  KeepAlive(beast::get_lowest_layer(client_.stream));
  TunnelEnds<Stream> ends{client_.stream, client_io_, client_.buffer, *upstream_io_,
                          upstream_->buffer};
  co_await RunTunnel(ends, this->shared_from_this());
  upstream_.reset();
  co_return outcome;
}

template <class Stream>
asio::awaitable<ProxyOutcome> Exchange<Stream>::StreamAnswer(ProxyResponseParser& parser) {
  const auto& req = request_.get();
  auto& res = parser.get();
  const unsigned status = res.result_int();
  const bool client_http11 = req.version() >= 11;

  std::vector<std::string> trailer_names;
  bhttp::fields headers = FilterResponseHeaders(res, &trailer_names);
  RelayPlan plan;
  plan.head_fields = CountFields(res);
  const bool head_only =
      req.method() == bhttp::verb::head || status / 100 == 1 || status == 204 || status == 304;

  if (out_.asked_gzip) {
    auto ce = res.find(bhttp::field::content_encoding);
    if (ce != res.end() && beast::iequals(ce->value(), "gzip")) {
      plan.gunzip = true;
      headers.erase(bhttp::field::content_encoding);
      headers.erase(bhttp::field::content_length);
    }
  }
  const bool length_known = !plan.gunzip && parser.content_length().has_value();
  plan.flush_each = IsEventStream(res) || !length_known;
  if (!head_only) {
    if (length_known) {
      plan.framing = Framing::kLength;
    } else if (client_http11) {
      plan.framing = Framing::kChunked;
      headers.erase(bhttp::field::content_length);
      headers.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      plan.framing = Framing::kUntilClose;
      headers.erase(bhttp::field::content_length);
    }
  }
  // The client's connection serves another request only once this one has been read
  // whole. A body still arriving when the answer starts is not waited for: the answer
  // says that the connection closes after it.
  const bool request_read = !has_body_ || request_.is_done();
  const bool keep = req.keep_alive() && plan.framing != Framing::kUntilClose && request_read;

  ProxyOutcome outcome;
  outcome.status = status;
  // The Trailer line is written as text: the names of several lines joined may be
  // longer than one field can hold.
  plan.head = StatusLine(status, res.reason()) + HeaderLines(headers);
  if (plan.framing == Framing::kChunked && !trailer_names.empty()) {
    http::AppendHeaderLine(plan.head, "Trailer", JoinNames(trailer_names));
  }
  plan.head += ConnectionLine(client_http11, keep);
  plan.head += "\r\n";

  RelayIo<Stream> io{*upstream_io_, upstream_->buffer, client_io_,
                     [this, &parser] { ReleaseUpstream(parser); }, [this] { return client_gone_; }};
  if (head_only && parser.is_done()) ReleaseUpstream(parser);
  RelayEnd end = co_await RelayAnswer(std::move(io), parser, std::move(plan));
  if (end.client_failed) client_gone_ = true;
  outcome.abort_error = std::move(end.abort_error);
  outcome.keep_alive = keep && outcome.abort_error.empty() && !end.client_failed;

  co_await upload_->Stop();
  // The upload's watch may have seen the client leave up to its end.
  if (client_gone_) outcome.keep_alive = false;
  if (upstream_) {
    // Not released above: the answer or the request did not complete.
    CloseUpstream(*upstream_);
    upstream_.reset();
  }
  co_return outcome;
}

}  // namespace

template <class Stream>
asio::awaitable<Served<Stream>> ServeProxy(ForwardingClient& forwarder, ProxyTarget target,
                                           ClientSide<Stream> client, HeadParser&& head,
                                           ProxyLimits limits) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(client.stream).set_option(tcp::no_delay(true), ignored);
  if (const ProxyMetrics* metrics = forwarder.Metrics()) metrics->requests.Inc();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto x = std::make_shared<Exchange<Stream>>(asio::any_io_executor(strand), forwarder,
                                              std::move(target), std::move(client), std::move(head),
                                              limits);
  std::optional<Served<Stream>> served =
      co_await asio::co_spawn(strand, Exchange<Stream>::Run(std::move(x)), asio::use_awaitable);
  co_return std::move(*served);
}

template asio::awaitable<Served<tcp::socket>> ServeProxy(ForwardingClient&, ProxyTarget,
                                                         ClientSide<tcp::socket>, HeadParser&&,
                                                         ProxyLimits);
template asio::awaitable<Served<TlsClientStream>> ServeProxy(ForwardingClient&, ProxyTarget,
                                                             ClientSide<TlsClientStream>,
                                                             HeadParser&&, ProxyLimits);

}  // namespace morla::proxy
