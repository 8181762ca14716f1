/*
 * Hands out TCP connections for forwarding requests either straight to a target or through a
 * proxy, and keeps finished ones for reuse. RouteFor picks the host and port to dial plus a pool
 * key; Acquire takes an idle connection under that key or dials a new one; Release puts it back or
 * closes it. The idle pool is shared state behind one mutex and holds only connections not on
 * loan. Each idle connection carries a timer that evicts it, while a DialCanceller lets another
 * party abort a dial in progress.
 */
#include "cli/server/proxy/forwarding_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/proxy/tcp_bytes.h"

namespace morla::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so the coroutine below can
// run its cleanup on failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The whole text must be a decimal number up to 65535: "80x" fails because parsing stops before
// the end, and an empty text fails with an error code. On failure the output is left untouched.
bool ParsePort(std::string_view text, std::uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and "80" give "[::1]:80".
std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A pooled connection is only handed out while the peer has neither closed it
// nor sent anything unasked.
bool LooksAlive(tcp::socket& socket) {
  if (!socket.is_open()) return false;
  char byte;
  // Peeks without blocking or consuming. A result of 0 means the peer closed and 1 means unread
  // data, so only "would block" counts as alive.
  ssize_t r = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void SetConnectionOptions(tcp::socket& socket, std::chrono::seconds keep_alive) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The same interval serves as the silence before the first probe and the gap between probes.
  // Failures are ignored, since a connection works without these options.
  int seconds = static_cast<int>(keep_alive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

UpstreamConnection::UpstreamConnection(tcp::socket s)
    : socket(std::move(s)), idle_timer_(socket.get_executor()) {
  buffer.max_size(kUpstreamBufferLimit);
}

// The socket's counters are running totals, so only the growth since the last call is added: with
// 1000 already counted and 1500 read, the metric rises by 500. It needs an open socket, hence must
// run before closing.
void UpstreamConnection::CountBytes() {
  if (!metrics_ || !socket.is_open()) return;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  if (!ReadTcpByteCounts(socket.native_handle(), &sent, &received)) return;
  if (sent > counted_sent_) metrics_->sent_bytes.Inc(sent - counted_sent_);
  if (received > counted_received_) metrics_->received_bytes.Inc(received - counted_received_);
  counted_sent_ = std::max(counted_sent_, sent);
  counted_received_ = std::max(counted_received_, received);
}

// State of one dial, shared by the dialling coroutine, its timeout handler and the canceller, so
// it lives until the last of them lets go.
struct DialCanceller::Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  // Covers both phases of a dial: whichever of resolving or connecting is pending finishes with an
  // error and the coroutine resumes.
  void Abort() {
    resolver.cancel();
    Close(socket);
  }
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

// The flag stays set, so a cancel that arrives before the dial starts is still noticed by Acquire.
void DialCanceller::Cancel() {
  cancelled_ = true;
  if (attempt_) attempt_->Abort();
}

struct ForwardingClient::Pool {
  // Guards the pool fields below and the idle state of pooled connections.
  std::mutex mu;
  // Per key, oldest first.
  std::unordered_map<std::string, std::vector<std::shared_ptr<UpstreamConnection>>> idle;
  // Equals the sum of the list sizes, so both must change under the same lock.
  std::size_t total = 0;
  std::uint64_t next_generation = 1;
  bool stopped = false;  // Stop was called: nothing is kept any more

  // The caller must hold the mutex and its own shared pointer, because erasing the list entry may
  // drop the last other reference. Empty lists are erased with their key; Acquire relies on that
  // when it calls back() without a check.
  void RemoveLocked(UpstreamConnection* conn) {
    auto it = idle.find(conn->key_);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end(); ++c) {
      if (c->get() == conn) {
        list.erase(c);
        --total;
        break;
      }
    }
    if (list.empty()) idle.erase(it);
    conn->idle_ = false;
    conn->idle_timer_.cancel();
  }
};

ForwardingClient::ForwardingClient(ForwardingOptions options, ProxySettings proxy)
    : options_(options), proxy_(std::move(proxy)), pool_(std::make_shared<Pool>()) {}

ForwardingClient::~ForwardingClient() { Stop(); }

// Connections on loan are not touched here; Release closes them when they return, because the pool
// is marked stopped. Clearing idle_ makes expiry handlers already queued return without acting.
void ForwardingClient::Stop() {
  std::lock_guard lock(pool_->mu);
  pool_->stopped = true;
  for (auto& [key, list] : pool_->idle) {
    for (auto& conn : list) {
      conn->idle_ = false;
      conn->idle_timer_.cancel();
      Close(conn->socket);
    }
  }
  pool_->idle.clear();
  pool_->total = 0;
}

// Targets behind the same proxy share one key and so its idle connections. The "proxy " and
// "direct " prefixes keep the two kinds apart even when the address is the same.
Result<ForwardingRoute> ForwardingClient::RouteFor(const ProxyTarget& target) const {
  auto proxy = proxy_.ProxyFor(target.host, target.port);
  if (proxy.err) return {{}, proxy.err};
  ForwardingRoute route;
  if (proxy.value) {
    route.key = "proxy " + proxy.value->authority;
    route.host = proxy.value->host;
    route.port = proxy.value->port;
    route.via_proxy = true;
    route.proxy_authorization = proxy.value->authorization;
  } else {
    route.key = "direct " + HostPort(target.host, target.port);
    route.host = target.host;
    route.port = target.port;
  }
  return {std::move(route), Error()};
}

asio::awaitable<Result<std::shared_ptr<UpstreamConnection>>> ForwardingClient::Acquire(
    const ForwardingRoute& route, DialCanceller* canceller, bool fresh,
    std::optional<std::chrono::steady_clock::duration> connect_timeout) {
  using Out = Result<std::shared_ptr<UpstreamConnection>>;
  // Takes the most recently released connection first and removes it under the lock, so no other
  // caller can get it while it is probed outside the lock. Stale ones are closed and the loop goes
  // on until the key has none left.
  while (!fresh) {
    std::shared_ptr<UpstreamConnection> conn;
    {
      std::lock_guard lock(pool_->mu);
      auto it = pool_->idle.find(route.key);
      if (it == pool_->idle.end()) break;
      conn = it->second.back();
      pool_->RemoveLocked(conn.get());
    }
    if (std::chrono::steady_clock::now() - conn->idle_since_ < options_.idle_timeout &&
        conn->buffer.size() == 0 && LooksAlive(conn->socket)) {
      conn->reused = true;
      if (options_.metrics) options_.metrics->upstream_reused.Inc();
      co_return Out{std::move(conn), Error()};
    }
    Close(conn->socket);
  }

  const std::string where = HostPort(route.host, route.port);
  std::uint16_t port = 0;
  if (!ParsePort(route.port, &port)) {
    co_return Out{nullptr, Error("dial tcp " + where + ": invalid port")};
  }
  if (canceller && canceller->Cancelled()) {
    co_return Out{nullptr, Error("dial tcp " + where + ": operation was canceled")};
  }

  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<DialCanceller::Attempt>(ex);
  if (canceller) {
    canceller->attempt_ = attempt;
    canceller->timed_out_ = false;
  }
  // One limit covers name resolution and connecting together. A zero or negative limit means no
  // timer is started.
  const auto limit = connect_timeout.value_or(options_.connect_timeout);
  if (limit > std::chrono::steady_clock::duration::zero()) {
    attempt->timer.expires_after(limit);
    attempt->timer.async_wait([attempt](boost::system::error_code ec) {
      if (!ec) {
        attempt->timed_out = true;
        attempt->Abort();
      }
    });
  }

  boost::system::error_code ec;
  boost::system::error_code addr_ec;
  // A literal IP address skips the resolver.
  auto address = asio::ip::make_address(route.host, addr_ec);
  if (!addr_ec) {
    std::tie(ec) = co_await attempt->socket.async_connect(tcp::endpoint(address, port), kTuple);
  } else {
    // Names are resolved on every dial; an empty host means this machine.
    std::string host = route.host.empty() ? "localhost" : route.host;
    auto [rec, endpoints] = co_await attempt->resolver.async_resolve(
        host, route.port, tcp::resolver::numeric_service, kTuple);
    ec = rec;
    // An abort may arrive after resolving has finished but before this point. Connecting would
    // then open the socket again and undo the abort, so the flags are checked first.
    if (!ec && !attempt->timed_out && !(canceller && canceller->Cancelled())) {
      tcp::endpoint connected;
      std::tie(ec, connected) = co_await asio::async_connect(attempt->socket, endpoints, kTuple);
    }
  }
  attempt->timer.cancel();
  if (canceller) canceller->attempt_.reset();

  // The flags are tested before ec because an abort surfaces there as a mere cancelled operation,
  // which would hide the cause. If both happened, the timeout is reported.
  if (attempt->timed_out) {
    if (canceller) canceller->timed_out_ = true;
    co_return Out{nullptr, Error("dial tcp " + where + ": i/o timeout")};
  }
  if (canceller && canceller->Cancelled()) {
    co_return Out{nullptr, Error("dial tcp " + where + ": operation was canceled")};
  }
  if (ec) co_return Out{nullptr, Error("dial tcp " + where + ": " + ec.message())};

  // Moving the socket out also detaches it from the attempt, so a timeout handler that still runs
  // late cannot close the new connection.
  auto conn = std::make_shared<UpstreamConnection>(std::move(attempt->socket));
  conn->key_ = route.key;
  conn->metrics_ = options_.metrics;
  if (options_.metrics) options_.metrics->upstream_opened.Inc();
  SetConnectionOptions(conn->socket, options_.keep_alive_interval);
  co_return Out{std::move(conn), Error()};
}

// Takes back a connection after use; null is accepted. One that is closed, has unread buffered
// bytes or meets a zero idle limit is not pooled.
void ForwardingClient::Release(std::shared_ptr<UpstreamConnection> conn) {
  if (conn) conn->CountBytes();
  if (!conn || !conn->socket.is_open() || conn->buffer.size() != 0 ||
      options_.max_idle_per_host == 0 || options_.max_idle_total == 0) {
    if (conn) Close(conn->socket);
    return;
  }
  // The buffer is empty here, so shrinking loses no data and keeps idle connections from holding
  // large allocations.
  if (conn->buffer.capacity() > 64 * 1024) conn->buffer.shrink_to_fit();

  std::lock_guard lock(pool_->mu);
  if (pool_->stopped) {
    Close(conn->socket);
    return;
  }
  auto& list = pool_->idle[conn->key_];
  // At the per-key limit the arriving connection is closed, whereas at the total limit below an
  // older one makes way for it.
  if (list.size() >= options_.max_idle_per_host) {
    Close(conn->socket);
    return;
  }
  if (pool_->total >= options_.max_idle_total) {
    // Make room by closing the connection idle the longest.
    std::shared_ptr<UpstreamConnection> oldest;
    // Lists are ordered oldest first, so comparing their front entries is enough to find the
    // oldest overall.
    for (auto& [key, l] : pool_->idle) {
      if (!l.empty() && (!oldest || l.front()->idle_since_ < oldest->idle_since_)) {
        oldest = l.front();
      }
    }
    if (oldest) {
      pool_->RemoveLocked(oldest.get());
      Close(oldest->socket);
    }
  }
  auto& slot = pool_->idle[conn->key_];  // the eviction may have dropped the key
  conn->idle_ = true;
  conn->idle_since_ = std::chrono::steady_clock::now();
  conn->idle_generation_ = pool_->next_generation++;
  ++pool_->total;
  conn->idle_timer_.expires_after(options_.idle_timeout);
  // Weak pointers keep a pending timer from prolonging the life of the pool or the connection.
  // Cancelling cannot recall a handler already queued, so the generation is compared: if a
  // connection pooled as 5 was reused and pooled again as 6, the late handler for 5 returns
  // without closing it.
  conn->idle_timer_.async_wait([weak_pool = std::weak_ptr<Pool>(pool_),
                                weak_conn = std::weak_ptr<UpstreamConnection>(conn),
                                generation = conn->idle_generation_](boost::system::error_code ec) {
    if (ec) return;
    auto pool = weak_pool.lock();
    auto c = weak_conn.lock();
    if (!pool || !c) return;
    std::lock_guard lock(pool->mu);
    if (!c->idle_ || c->idle_generation_ != generation) return;
    pool->RemoveLocked(c.get());
    Close(c->socket);
  });
  slot.push_back(std::move(conn));
}

std::size_t ForwardingClient::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->total;
}

// The key must be in the form RouteFor builds, such as "direct example.com:80"; an unknown key
// counts as 0.
std::size_t ForwardingClient::IdleCount(const std::string& key) const {
  std::lock_guard lock(pool_->mu);
  auto it = pool_->idle.find(key);
  return it == pool_->idle.end() ? 0 : it->second.size();
}

}  // namespace morla::proxy
