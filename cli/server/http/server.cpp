/*
 * Accepts connections, caps their number, and ends them on time limits, lost clients or shutdown.
 * HttpServer::Run starts ListenAndServe on the accept strand; it binds, starts the sweep and stays
 * in AcceptLoop, which passes each socket to Serve, where a session coroutine runs on its own
 * strand. Server and session meet in the SessionSlot, whose atomic state settles by
 * compare-exchange which of them gets a waiting connection. The slot list and its count are
 * guarded by mu_, the acceptor and the server's timers by the accept strand. Shutdown stops
 * accepting, then polls until the registered sessions have left.
 */
#include "cli/server/http/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/mode.h"
#include "cli/server/http/request_log.h"
#include "cli/server/http/server_state.h"
#include "pkg/config/config.h"
#include "pkg/errors/system_text.h"
#include "pkg/logger/logger.h"
#include "pkg/tls/server_context.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaits with this token yield the error code as a tuple element instead of throwing, so each
// caller has to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// System error texts as the log shows them: "address already in use".
std::string ErrorText(const boost::system::error_code& ec) { return SystemText(ec.message()); }

// Errors after which the listening socket still works: a client that vanished early, or
// descriptors and memory that may come free again. AcceptLoop retries these with a pause; other
// errors end it, and Run with it.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

void PrintDevelopmentNotices() {
  if (ReleaseMode()) return;
  DebugPrint(
      "[WARNING] Creating an engine with the request logger and panic recovery already "
      "attached.\n");
  DebugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(kModeEnv) + "=release\n");
}

// How often the sweep looks at the connections: a quarter of the shortest time
// limit, between 5 ms and 200 ms (the latter also bounds how long a client may
// be gone before its handler is cancelled).
std::chrono::milliseconds SweepPeriod(const Limits& l) {
  // Limits of zero are skipped, as they set no deadline. A shortest limit of 100 ms gives 25 ms;
  // 10 s would give 2.5 s and is cut to 200 ms; 12 ms would give 3 ms and is raised to 5 ms.
  std::chrono::milliseconds shortest{0};
  for (auto d : {l.header_timeout, l.body_timeout, l.send_timeout, l.idle_timeout}) {
    if (d.count() > 0 && (shortest.count() == 0 || d < shortest)) shortest = d;
  }
  if (shortest.count() == 0) return std::chrono::milliseconds(200);
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(200));
}

}  // namespace

// Turns the configured numbers into Limits. Negative values become 0, which for the connection cap
// means no cap, as AcceptLoop tests for it.
Limits LimitsFromConfig(const config::ServerConfig& s) {
  Limits l;
  auto seconds = [](std::int64_t n) {
    return std::chrono::duration_cast<Limits::Duration>(
        std::chrono::seconds(std::max<std::int64_t>(n, 0)));
  };
  l.header_timeout = seconds(s.HeaderTimeout);
  l.body_timeout = seconds(s.BodyTimeout);
  l.send_timeout = seconds(s.SendTimeout);
  l.idle_timeout = seconds(s.IdleTimeout);
  if (s.MaxConnections == config::kAutoMaxConnections) {
    rlimit rl{};
    // Stands in for the descriptor limit when getrlimit fails.
    std::uint64_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // An unlimited setting is replaced by a large finite number, so that AutoMaxConnections
      // computes with an ordinary count.
      files = rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 30 : rl.rlim_cur;
    }
    l.max_connections = AutoMaxConnections(files);
  } else {
    l.max_connections = static_cast<std::size_t>(std::max<std::int64_t>(s.MaxConnections, 0));
  }
  l.max_api_body_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(s.MaxApiBodyBytes, 0));
  l.allowed_origins = s.AllowedOrigins;
  return l;
}

// The acceptor and both timers are built from accept_strand_, so it has to be declared ahead of
// them in the class. Their completions then run on that strand, one at a time.
Server::Server(asio::any_io_executor ex, webpage::FS web, Limits limits)
    : ex_(ex),
      accept_strand_(asio::make_strand(ex)),
      acceptor_(accept_strand_),
      web_(std::move(web)),
      limits_(std::move(limits)),
      colors_(LogColors()),
      cap_timer_(accept_strand_),
      sweep_timer_(accept_strand_) {}

// Collects candidate endpoints for the host, listens on the first that works and accepts until the
// server stops. Must run on the accept strand, because it uses the acceptor directly. An empty
// Error means a requested stop; port 0 is allowed and lets the system choose.
asio::awaitable<Error> Server::ListenAndServe(std::string host, std::int64_t port) {
  const std::string addr = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) co_return Error("listen tcp: address " + addr + ": invalid port");

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in when the system has it.
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    // Tried only if the IPv6 socket cannot be opened, bound or listened on.
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code ec;
    std::string bare = host;
    // An IPv6 literal may come in brackets, as in a URL: "[::1]" becomes "::1", which make_address
    // can parse.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    asio::ip::address a = asio::ip::make_address(bare, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ex_);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
      if (rec) co_return Error("listen tcp " + addr + ": lookup " + host + ": " + ErrorText(rec));
      // IPv4 results go first, so a name with both kinds of address is served on IPv4 when that
      // binds.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  boost::system::error_code ec;
  std::string step;
  // On leaving the loop, ec is clear if a candidate is listening; otherwise it holds the last
  // candidate's failure and step names the call that failed.
  for (const tcp::endpoint& ep : candidates) {
    ec.clear();
    // The acceptor object is reused, and a candidate that failed in bind or listen has left it
    // open; opening it again would fail.
    acceptor_.close(ec);
    step = "socket";
    acceptor_.open(ep.protocol(), ec);
    if (ec) continue;
    if (ep.address().is_v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind while connections of the previous process are still in
    // TIME_WAIT. The result of setting options is overwritten by bind, so a refused option does
    // not rule out the candidate.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    acceptor_.bind(ep, ec);
    if (ec) continue;
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    break;
  }
  if (ec) {
    acceptor_.close();
    co_return Error("listen tcp " + addr + ": " + step + ": " + ErrorText(ec));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Asked of the socket rather than taken from the arguments, so that port 0 shows up as the
    // port really chosen.
    local_ = acceptor_.local_endpoint(ec);
  }
  // Shutdown may have run its close before the acceptor was opened, where it had no effect.
  // Without this check the server would go on listening after the stop.
  if (stopping_) {
    acceptor_.close(ec);
    co_return Error();
  }
  StartSweep();
  co_return co_await AcceptLoop();
}

// Runs on the accept strand until a stop, which returns an empty Error, or a lasting accept error.
// After every wait it looks at stopping_ before the error, since Shutdown closes the acceptor and
// so makes pending operations fail.
asio::awaitable<Error> Server::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // At the cap: wait for a client in the backlog, then make room by closing
    // the connection that has waited longest for a request, and wait until a
    // connection has closed. While none may be closed yet, look again when the
    // first becomes old enough, or after a second.
    while (limits_.max_connections != 0 && open_.load() >= limits_.max_connections) {
      auto [wec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
      if (stopping_) co_return Error();
      if (wec) break;  // the accept reports it
      std::int64_t next = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The count is read again under mu_ and cap_waiting_ set under the same lock.
        // ConnectionClosed lowers the count before it locks, so either the lower count is seen
        // here or that call finds cap_waiting_ set and wakes the timer.
        if (open_.load() < limits_.max_connections) break;
        next = EvictOneLocked(SteadyNanos());
        cap_waiting_ = true;
      }
      const auto now = std::chrono::steady_clock::now();
      // Logged at most once a minute, however often the loop comes round at the cap.
      if (cap_logged_ == std::chrono::steady_clock::time_point{} ||
          now - cap_logged_ >= std::chrono::seconds(60)) {
        cap_logged_ = now;
        logger::Warn("http: " + std::to_string(limits_.max_connections) +
                     " connections open, the limit (server.maxConnections): the connection "
                     "waiting longest for a request is closed, new clients wait until one closes");
      }
      using std::chrono::nanoseconds;
      // 0 means a connection was just shut down, and its end normally cuts the second short
      // through ConnectionClosed. Otherwise the wait lasts until the next session is old enough: 2
      // ms is raised to 5 ms, and the maximum value, given when no session is waiting, is cut to
      // one second.
      const nanoseconds wait =
          next == 0 ? nanoseconds(std::chrono::seconds(1))
                    : std::clamp(nanoseconds(next), nanoseconds(std::chrono::milliseconds(5)),
                                 nanoseconds(std::chrono::seconds(1)));
      // ConnectionClosed posts its cancel to this strand, so it cannot run between setting the
      // expiry and starting the wait, where it would be lost.
      cap_timer_.expires_after(wait);
      co_await cap_timer_.async_wait(kTuple);
      if (stopping_) co_return Error();
    }
    // A strand per connection: its session, deadline and peer checks never run at the same time,
    // while different connections can run in parallel.
    auto strand = asio::make_strand(ex_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kTuple);
    if (stopping_) co_return Error();
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        // Doubles from 5 ms up to a second: 5, 10, 20 and so on to 640, then 1000. One successful
        // accept resets it. Without the pause, a lack of descriptors would make the loop spin.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::StdPrint("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                         std::to_string(backoff.count()) + "ms");
        asio::steady_timer t(accept_strand_, backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      co_return Error("accept tcp: " + ErrorText(ec));
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code opt;
    // Small writes go out at once instead of being held back to be merged. A failure to set either
    // option is ignored, as the connection works without them.
    socket.set_option(tcp::no_delay(true), opt);
    socket.set_option(asio::socket_base::keep_alive(true), opt);
    Serve(std::move(socket));
  }
}

// Counts the connection and starts its session on the socket's strand. Counting here, before the
// session runs, lets AcceptLoop see the new number at its next cap check.
void Server::Serve(tcp::socket socket) {
  open_.fetch_add(1);
  auto ex = socket.get_executor();
  auto slot = std::make_shared<SessionSlot>(ex);
  slot->fd = socket.native_handle();
  std::shared_ptr<asio::ssl::context> tls;
  // The context is picked per connection, so a reloaded certificate applies to new connections
  // while this one keeps its own through the shared pointer.
  if (tls_ != nullptr) {
    tls = CurrentTls();
    slot->tls = true;
  }
  // The slot's signal cancels the session's current operation (a handler, when
  // its client has gone); the completion handler keeps the slot alive.
  asio::co_spawn(ex, RunSession(shared_from_this(), std::move(socket), slot, std::move(tls)),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr) {}));
}

// Returns the context in use and reports reloads. A new generation also clears the remembered
// error, so that the same error text is logged again if it comes back after a good load.
std::shared_ptr<asio::ssl::context> Server::CurrentTls() {
  std::shared_ptr<asio::ssl::context> ctx = tls_->Current();
  const std::uint64_t generation = tls_->Generation();
  const Error err = tls_->LastError();
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != tls_generation_) {
    tls_generation_ = generation;
    tls_error_logged_.clear();
    logger::Info("http: the TLS certificate and key were loaded again; new connections use them");
  }
  if (err && err.Text() != tls_error_logged_) {
    // Once per change of the files: the check repeats every second.
    tls_error_logged_ = err.Text();
    logger::Error(
        "http: the changed TLS certificate or key cannot be used, the last good pair "
        "stays in use: " +
        err.Text());
  }
  return ctx;
}

// Logs at most one failure a minute and counts the rest. After a logged failure, three more within
// the minute stay silent; the next one after it is logged with a count of 4.
void Server::HandshakeFailed(const std::string& peer_ip, const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  ++handshake_failures_;
  const auto now = std::chrono::steady_clock::now();
  if (handshake_logged_ != std::chrono::steady_clock::time_point{} &&
      now - handshake_logged_ < std::chrono::seconds(60)) {
    return;
  }
  handshake_logged_ = now;
  std::string text = "http: TLS handshake with " + peer_ip + " failed: " + why;
  if (handshake_failures_ > 1) {
    text += " (" + std::to_string(handshake_failures_) + " failed handshakes in the last minute)";
  }
  handshake_failures_ = 0;
  logger::Warn(text);
}

// Puts the slot at the head of the list that Sweep, CloseIdle and EvictOneLocked walk. The list
// holds plain pointers, so a slot has to be unregistered before it is destroyed.
void Server::Register(SessionSlot* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  slot->registered = true;
  slot->prev = nullptr;
  slot->next = sessions_;
  if (sessions_ != nullptr) sessions_->prev = slot;
  sessions_ = slot;
  ++session_count_;
}

void Server::Unregister(SessionSlot* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  // Makes a second call harmless: the slot would otherwise be unlinked and counted down twice.
  if (!slot->registered) return;
  slot->registered = false;
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  if (sessions_ == slot) sessions_ = slot->next;
  slot->prev = slot->next = nullptr;
  --session_count_;
}

// Gives back the place taken in Serve and wakes AcceptLoop if it waits at the cap. The flag is
// cleared here, so several closes in a row post a single cancel.
void Server::ConnectionClosed() {
  open_.fetch_sub(1);
  std::lock_guard<std::mutex> lock(mu_);
  if (cap_waiting_ && open_.load() < limits_.max_connections) {
    cap_waiting_ = false;
    auto self = shared_from_this();
    // Posted because the timer belongs to the accept strand and this may run on a session's
    // strand; self keeps the server alive until then.
    asio::post(accept_strand_, [self] { self->cap_timer_.cancel(); });
  }
}

bool Server::EnterIdle(SessionSlot* slot) {
  // Stored before the state, so that EvictOneLocked, on seeing kIdle, finds the time of this wait
  // and not of an earlier one.
  slot->waiting_since.store(SteadyNanos(), std::memory_order_relaxed);
  slot->state.store(SessionSlot::kIdle);
  // Either this load sees the stop, or CloseIdle sees the idle state.
  return !stopping_.load();
}

// False when the slot is no longer idle, as after CloseIdle or an eviction claimed it; the
// connection is then being shut down and must not begin a request. waiting_since is left alone, so
// a slowly arriving head keeps ageing towards eviction.
bool Server::LeaveIdle(SessionSlot* slot) {
  int expected = SessionSlot::kIdle;
  return slot->state.compare_exchange_strong(expected, SessionSlot::kHead);
}

// Takes the connection out of reach of eviction once its head is complete. False when an eviction
// set kClosing first.
bool Server::HeadDone(SessionSlot* slot) {
  int expected = SessionSlot::kHead;
  if (slot->state.compare_exchange_strong(expected, SessionSlot::kActive)) return true;
  // A failed exchange has written the actual state into expected.
  return expected == SessionSlot::kActive;  // a pipelined request never went idle
}

// Shuts down the sessions that wait between requests and leaves those in a head or a handler to
// finish. The exchange to kClosing makes a simultaneous LeaveIdle fail, so no request starts on a
// connection being shut down.
void Server::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (SessionSlot* s = sessions_; s != nullptr; s = s->next) {
    int expected = SessionSlot::kIdle;
    if (s->state.compare_exchange_strong(expected, SessionSlot::kClosing)) {
      // Wakes the session's pending read with end of stream; the descriptor
      // stays open (and ours) until the session unregisters. A TLS session
      // may still send its close_notify.
      ::shutdown(s->fd, s->tls ? SHUT_RD : SHUT_RDWR);
    }
  }
}

// Needs mu_ held. Shuts down the session that has waited longest, if it has reached evict_after,
// and returns 0; otherwise returns the nanoseconds until it is worth looking again. With a minimum
// age of 5 s and a session waiting for 3 s, that is 2 s.
std::int64_t Server::EvictOneLocked(std::int64_t now) {
  const std::int64_t min_age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.evict_after).count();
  SessionSlot* oldest = nullptr;
  int oldest_state = 0;
  std::int64_t oldest_since = 0;
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (SessionSlot* s = sessions_; s != nullptr; s = s->next) {
    const int state = s->state.load();
    // Sessions with a running request are never evicted.
    if (state != SessionSlot::kIdle && state != SessionSlot::kHead) continue;
    const std::int64_t since = s->waiting_since.load(std::memory_order_relaxed);
    if (now - since < min_age) {
      next = std::min(next, since + min_age - now);
    } else if (oldest == nullptr || since < oldest_since) {
      oldest = s;
      oldest_state = state;
      oldest_since = since;
    }
  }
  if (oldest == nullptr) return next;
  // The session may have changed state since the scan; the exchange succeeds only from the state
  // seen there, so a request that has become active in between is spared.
  if (!oldest->state.compare_exchange_strong(oldest_state, SessionSlot::kClosing)) {
    return std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();  // it moved on
  }
  // Its pending read ends with end of stream; the session closes it.
  ::shutdown(oldest->fd, SHUT_RDWR);
  return 0;
}

void Server::StartSweep() {
  // sweeping_ is changed only on the accept strand, which keeps a second call from starting a
  // second loop.
  asio::post(accept_strand_, [self = shared_from_this()] {
    if (self->sweeping_ || self->sweep_stop_) return;
    self->sweeping_ = true;
    asio::co_spawn(self->accept_strand_, self->SweepLoop(), asio::detached);
  });
}

asio::awaitable<void> Server::SweepLoop() {
  // The coroutine is detached, so it has to hold the server itself.
  auto self = shared_from_this();
  const auto period = SweepPeriod(limits_);
  while (!sweep_stop_) {
    sweep_timer_.expires_after(period);
    co_await sweep_timer_.async_wait(kTuple);
    // Shutdown cancels the timer to end the wait early; no sweep is needed then.
    if (sweep_stop_) break;
    Sweep();
  }
  sweeping_ = false;
}

namespace {

// On the session's strand: the deadline passed. Shut the connection down; the
// session's pending read or write ends and it closes the connection.
void ShutDownAtDeadline(SessionSlot& slot) {
  if (slot.socket == nullptr || !slot.socket->is_open()) return;
  // Set before the shutdown, so the flag is already true when the pending operation ends.
  slot.timed_out.store(true);
  boost::system::error_code ec;
  slot.socket->shutdown(tcp::socket::shutdown_both, ec);
}

// On the session's strand, while a handler runs: whether the client has closed
// (or half-closed) or reset the connection. Pipelined bytes stay unread in the
// socket. When it has gone, close our side now (no socket lingers in
// CLOSE_WAIT) and cancel the handler.
void CheckPeer(SessionSlot& slot) {
  slot.check_posted.store(false);
  if (!slot.handler_running || slot.peer_gone || slot.socket == nullptr ||
      !slot.socket->is_open()) {
    return;
  }
  // A poll with zero timeout never blocks the strand and reads nothing. POLLRDHUP has to be asked
  // for; POLLHUP and POLLERR are reported regardless.
  pollfd p{slot.socket->native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
  slot.peer_gone.store(true);
  boost::system::error_code ec;
  slot.socket->shutdown(tcp::socket::shutdown_both, ec);
  slot.cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace

// One pass over the registered sessions. Under mu_ it only reads atomics and posts: the socket
// work is done on each session's strand, with the slot kept alive by the posted function.
void Server::Sweep() {
  const std::int64_t now = SteadyNanos();
  const std::int64_t watch_after =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SweepPeriod(limits_)).count();
  std::lock_guard<std::mutex> lock(mu_);
  for (SessionSlot* s = sessions_; s != nullptr; s = s->next) {
    std::int64_t d = s->deadline.load(std::memory_order_relaxed);
    // Exchanging the deadline for 0 makes it fire once, and fails if the session has set a new one
    // since the load, so that a renewed deadline does not end the connection.
    if (d != 0 && d <= now && s->deadline.compare_exchange_strong(d, 0)) {
      asio::post(s->executor, [slot = s->shared_from_this()] { ShutDownAtDeadline(*slot); });
      continue;
    }
    const std::int64_t since = s->watch_since.load(std::memory_order_relaxed);
    // Handlers watched for less than one period are left out, which spares short requests the
    // poll. check_posted allows one queued check per session, so a busy strand does not collect
    // them.
    if (since != 0 && now - since >= watch_after && !s->check_posted.exchange(true)) {
      asio::post(s->executor, [slot = s->shared_from_this()] { CheckPeer(*slot); });
    }
  }
}

// Ends accepting, then waits for the sessions until the deadline. On timeout it returns an error
// and leaves the remaining sessions and the sweep running, so their time limits still apply and a
// later call can resume the wait.
asio::awaitable<Error> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Must come before the first CloseIdle: a session going idle then either sees the stop in
  // EnterIdle or is found idle by CloseIdle.
  stopping_.store(true);
  auto self = shared_from_this();
  asio::post(accept_strand_, [self] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->cap_timer_.cancel();
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds interval{1};
  for (;;) {
    // Repeated each round. The pause doubles from 1 ms to at most 500 ms and is cut to the time
    // left, so the deadline is not overslept.
    CloseIdle();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (session_count_ == 0) {
        local_.reset();
        // The sweep is stopped only now, because until the last session has left it enforces the
        // deadlines and notices lost clients.
        sweep_stop_.store(true);
        asio::post(accept_strand_, [self] { self->sweep_timer_.cancel(); });
        co_return Error();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Error("context deadline exceeded");
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    co_await timer.async_wait(kTuple);
    interval = std::min(interval * 2, std::chrono::milliseconds(500));
  }
}

// Empty until the server listens, and again after a completed shutdown.
std::optional<tcp::endpoint> Server::LocalEndpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_;
}

// options_ is moved into first and then read for the limits, so it has to be declared before srv_.
HttpServer::HttpServer(asio::any_io_executor executor, webpage::FS web, ServerOptions options)
    : options_(std::move(options)),
      srv_(std::make_shared<Server>(std::move(executor), std::move(web), options_.limits)) {
  srv_->SetTls(options_.tls);
}

HttpServer::~HttpServer() = default;

Router& HttpServer::Routes() { return srv_->Routes(); }

const webpage::FS& HttpServer::Web() const { return srv_->Web(); }

void HttpServer::SetRequestMetrics(RequestMetrics* metrics) { srv_->SetRequestMetrics(metrics); }

std::size_t HttpServer::OpenConnections() const { return srv_->OpenConnections(); }

// Serves until Stop or an error. A Stop that came first has set stopped_early_, and then nothing
// is opened.
asio::awaitable<Error> HttpServer::Run() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_early_) co_return Error();  // stopped before it began
    running_ = true;
  }
  PrintDevelopmentNotices();
  logger::Info(std::string("http server is running on: ") +
               (options_.tls != nullptr ? "https://" : "http://") + options_.host + ":" +
               std::to_string(options_.port));
  // The acceptor is used only on its strand, where Shutdown closes it.
  co_return co_await asio::co_spawn(srv_->AcceptStrand(),
                                    srv_->ListenAndServe(options_.host, options_.port),
                                    asio::use_awaitable);
}

// Before Run it only leaves a note for Run. While running it waits for the sessions; if the
// deadline passes, running_ stays true, so another Stop tries again.
asio::awaitable<Error> HttpServer::Stop(std::chrono::steady_clock::duration deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) {
      stopped_early_ = !stopped_;
      co_return Error();
    }
  }
  logger::Info("shutting down HTTP server...");
  // The lock was released above: a mutex must not be held across a suspension, since the coroutine
  // may resume on another thread.
  Error err = co_await srv_->Shutdown(std::chrono::steady_clock::now() + deadline);
  if (err) co_return err;
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  stopped_ = true;
  co_return Error();
}

std::optional<tcp::endpoint> HttpServer::Address() const { return srv_->LocalEndpoint(); }

}  // namespace morla::http
