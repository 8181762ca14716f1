#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cli/server/proxy/environment.h"
#include "cli/server/proxy/metrics.h"
#include "cli/server/proxy/target.h"
#include "pkg/errors/error.h"

namespace morla::proxy {

struct ForwardingOptions {
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle_total = 100;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds keep_alive_interval = std::chrono::seconds(30);
  // Counts the connections and their bytes; none when null. It must outlive the client.
  const ProxyMetrics* metrics = nullptr;
};

// How a request reaches its destination: directly or through an HTTP proxy.
struct ForwardingRoute {
  std::string key;   // pool key: connections are shared between equal keys
  std::string host;  // what is dialed
  std::string port;
  bool via_proxy = false;
  std::string proxy_authorization;  // Proxy-Authorization value, when the proxy wants one
};

// The most an agent connection's read buffer holds: an answer head at its limit
// and one read beyond it. A chunk line or a trailer section that does not end
// within it fails the read (Beast bounds neither by the head limit).
inline constexpr std::size_t kUpstreamBufferLimit = (1 << 20) + (64 << 10);

// One open connection to a destination; owned by one exchange at a time.
class UpstreamConnection {
 public:
  explicit UpstreamConnection(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer
      buffer;           // bytes read past the last answer; kUpstreamBufferLimit at most
  bool reused = false;  // came from the idle pool

  // Adds the bytes sent and received since the last count to the metrics (the
  // kernel's counts of the socket; nothing once it is closed). Call before
  // closing the socket or handing the connection back.
  void CountBytes();

 private:
  friend class ForwardingClient;
  const ProxyMetrics* metrics_ = nullptr;
  std::uint64_t counted_sent_ = 0;
  std::uint64_t counted_received_ = 0;
  std::string key_;
  bool idle_ = false;
  boost::asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point idle_since_;
  std::uint64_t idle_generation_ = 0;
};

// Lets an exchange abandon a connection attempt in progress (the client left).
// Used from the exchange's strand only.
class DialCanceller {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_; }
  // The last attempt gave up at its time limit.
  bool TimedOut() const { return timed_out_; }

 private:
  friend class ForwardingClient;
  struct Attempt;
  std::shared_ptr<Attempt> attempt_;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

// The forwarding client: dials destinations (directly or through the
// environment's HTTP proxy) and keeps finished connections for reuse. Safe for
// concurrent use.
class ForwardingClient {
 public:
  ForwardingClient(ForwardingOptions options, ProxySettings proxy);
  ~ForwardingClient();
  ForwardingClient(const ForwardingClient&) = delete;
  ForwardingClient& operator=(const ForwardingClient&) = delete;

  Result<ForwardingRoute> RouteFor(const ProxyTarget& target) const;

  // An idle connection for the route, or a newly dialed one. Dialing gives up
  // after `connect_timeout` (unset: the options' connect timeout; zero: no limit)
  // or when `canceller` is cancelled.
  boost::asio::awaitable<Result<std::shared_ptr<UpstreamConnection>>> Acquire(
      const ForwardingRoute& route, DialCanceller* canceller, bool fresh = false,
      std::optional<std::chrono::steady_clock::duration> connect_timeout = std::nullopt);

  // Hands back a connection whose last exchange ended cleanly, for reuse; closed
  // instead once Stop has been called.
  void Release(std::shared_ptr<UpstreamConnection> conn);

  // Closes the idle connections and keeps none from now on. Exchanges in
  // progress finish; their connections are closed when they end.
  void Stop();

  const ProxyMetrics* Metrics() const { return options_.metrics; }

  // Idle connections held, in all or for one route key.
  std::size_t IdleCount() const;
  std::size_t IdleCount(const std::string& key) const;

 private:
  struct Pool;
  const ForwardingOptions options_;
  const ProxySettings proxy_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace morla::proxy
