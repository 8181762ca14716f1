#pragma once

// The running server as its sessions see it. Only the HTTP layer includes this.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "cli/server/http/limits.h"
#include "cli/server/http/request_metrics.h"
#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"
#include "pkg/errors/error.h"

namespace boost::asio::ssl {
class context;
}
namespace morla::tls {
class ReloadingContext;
}

namespace morla::http {

// Steady-clock time in nanoseconds, the unit of the deadlines below.
inline std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection's entry in the server's registry, shared by the session, the
// registry and the server's sweep.
//
// The session moves between idle (waiting for the first byte of a request),
// head (reading the rest of a head) and active (everything else). Shutdown
// closes a connection only while it is idle; the connection cap may also close
// one that is idle or reading a head. Closing means moving to closing and
// shutting the descriptor down: the session's pending read ends and it closes
// the descriptor itself, after it has left the registry (so nothing in the
// registry ever refers to a descriptor number that was closed and reused).
struct SessionSlot : std::enable_shared_from_this<SessionSlot> {
  enum : int { kActive = 0, kIdle = 1, kClosing = 2, kHead = 3 };

  explicit SessionSlot(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  std::atomic<int> state{kActive};
  int fd = -1;
  // A TLS connection: closing it while idle shuts its reading side only, so
  // that the session can still send close_notify.
  bool tls = false;

  // Set by the session, read by the sweep. When the deadline passes (steady
  // nanoseconds; 0: none), the sweep shuts the connection down.
  std::atomic<std::int64_t> deadline{0};
  // While a buffered handler runs: when it began (0 otherwise). The sweep
  // watches such a connection for its client going away.
  std::atomic<std::int64_t> watch_since{0};
  std::atomic<bool> timed_out{false};     // shut down at its deadline
  std::atomic<bool> peer_gone{false};     // the client closed or reset it during a handler
  std::atomic<bool> check_posted{false};  // a look at the client is queued on the strand
  // Since when it has waited for its current request (steady nanoseconds; set
  // when it went idle): the connection cap closes the longest-waiting first.
  std::atomic<std::int64_t> waiting_since{0};

  // Arms the deadline `d` from now; zero disarms.
  void Arm(Limits::Duration d) {
    deadline.store(
        d.count() == 0
            ? 0
            : SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
        std::memory_order_relaxed);
  }
  void Disarm() { deadline.store(0, std::memory_order_relaxed); }

  // The session's executor (a strand); the members below are used only on it.
  // The sweep acts on a connection there, never on the descriptor from its own
  // thread: a handler may close the socket (a stream's own timeout does), and
  // its number may belong to another connection by then.
  boost::asio::any_io_executor executor;
  boost::asio::ip::tcp::socket* socket = nullptr;  // null once the session closed it
  bool handler_running = false;
  // Bound to the session coroutine: emitting it cancels the running handler.
  boost::asio::cancellation_signal cancel;

  // Registry links, under the server's mutex.
  SessionSlot* prev = nullptr;
  SessionSlot* next = nullptr;
  bool registered = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::any_io_executor ex, webpage::FS web, Limits limits = {});

  Router& Routes() { return router_; }
  const Router& Routes() const { return router_; }
  const webpage::FS& Web() const { return web_; }
  const Limits& GetLimits() const { return limits_; }
  // Where answered requests are counted; null for none. Set before serving.
  void SetRequestMetrics(RequestMetrics* m) { metrics_ = m; }
  RequestMetrics* Metrics() const { return metrics_; }
  bool Colors() const { return colors_; }
  bool Stopping() const { return stopping_.load(); }
  // Serve TLS with the context of `tls` current at each new connection (null:
  // plain TCP). Set before serving.
  void SetTls(std::shared_ptr<tls::ReloadingContext> tls) { tls_ = std::move(tls); }
  bool Tls() const { return tls_ != nullptr; }
  // A TLS handshake failed (a scanner, plain HTTP sent to the TLS port): one
  // log record a minute at most, with how many failed since the last one.
  void HandshakeFailed(const std::string& peer_ip, const std::string& why);
  // The context for a new connection; logs a reload, or a reload that failed
  // (once per change).
  std::shared_ptr<boost::asio::ssl::context> CurrentTls();

  // Opens the listener and accepts until Shutdown; the error of a failed listen.
  // Runs on AcceptStrand().
  boost::asio::awaitable<Error> ListenAndServe(std::string host, std::int64_t port);
  boost::asio::awaitable<Error> Shutdown(std::chrono::steady_clock::time_point deadline);
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const;
  const boost::asio::strand<boost::asio::any_io_executor>& AcceptStrand() const {
    return accept_strand_;
  }

  // Serves one connection in a task of its own. The socket's executor must be
  // a strand of its own (or run by one thread): the session, its handlers and
  // the cancellation of a handler all run there. Counts towards the cap until
  // the session has closed it. The accept loop calls this; so do tests and the
  // fuzz target, with sockets they made themselves.
  void Serve(boost::asio::ip::tcp::socket socket);
  // Open connections (served and not yet closed).
  std::size_t OpenConnections() const { return open_.load(); }
  // Starts the sweep that enforces the time limits and watches for clients
  // that leave during a handler; ListenAndServe starts it, Shutdown ends it.
  void StartSweep();

  // Called by sessions. Register before the first read; Unregister before the
  // socket is closed (the registry may shut the descriptor down until then), or
  // earlier when the connection is taken over by another protocol. Unregistering
  // twice is harmless. ConnectionClosed after the descriptor is closed.
  void Register(SessionSlot* slot);
  void Unregister(SessionSlot* slot);
  void ConnectionClosed();
  // Marks the session idle; false when the server is stopping (close instead).
  bool EnterIdle(SessionSlot* slot);
  // The first byte of a request arrived: idle -> head; false when the
  // connection was closed meanwhile (shutdown, cap).
  static bool LeaveIdle(SessionSlot* slot);
  // The head is complete: head -> active; false when the cap closed it meanwhile.
  static bool HeadDone(SessionSlot* slot);

 private:
  boost::asio::awaitable<Error> AcceptLoop();
  boost::asio::awaitable<void> SweepLoop();
  void Sweep();
  void CloseIdle();
  // At the cap: closes the connection that has waited longest for a request
  // (idle, or still reading its head), when it has waited at least
  // Limits::evict_after. Returns 0 when it closed one, else the nanoseconds
  // until a waiting connection becomes old enough (INT64_MAX: none waits).
  // Under mu_.
  std::int64_t EvictOneLocked(std::int64_t now);

  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  webpage::FS web_;
  Router router_;
  Limits limits_;
  RequestMetrics* metrics_ = nullptr;
  bool colors_;
  std::atomic<bool> stopping_{false};

  // TLS (null: none). The context's generation and error last logged, under mu_.
  std::shared_ptr<tls::ReloadingContext> tls_;
  std::uint64_t tls_generation_ = 1;
  std::string tls_error_logged_;
  // Handshake failures not yet logged, and when the last record was written; under mu_.
  std::uint64_t handshake_failures_ = 0;
  std::chrono::steady_clock::time_point handshake_logged_{};

  // Connection cap: the accept loop waits on cap_timer_ (on accept_strand_)
  // while open_ is at the cap; ConnectionClosed wakes it.
  std::atomic<std::size_t> open_{0};
  boost::asio::steady_timer cap_timer_;
  bool cap_waiting_ = false;  // under mu_
  std::chrono::steady_clock::time_point cap_logged_{};

  // The sweep (on accept_strand_).
  boost::asio::steady_timer sweep_timer_;
  bool sweeping_ = false;  // on accept_strand_
  std::atomic<bool> sweep_stop_{false};

  mutable std::mutex mu_;
  SessionSlot* sessions_ = nullptr;  // newest first
  std::size_t session_count_ = 0;
  std::optional<boost::asio::ip::tcp::endpoint> local_;
};

// One connection: reads requests in order, runs the chain, writes the answers.
// `tls`: the context to speak TLS with (null: plain TCP).
boost::asio::awaitable<void> RunSession(std::shared_ptr<Server> srv,
                                        boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<SessionSlot> slot,
                                        std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace morla::http
