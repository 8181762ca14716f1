#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/agent/backoff.h"
#include "cli/agent/options.h"
#include "cli/agent/scan_service.h"
#include "cli/agent/tls_link.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/router.h"

namespace morla::agent {

// A connection that stayed up this long counts as having held: the next
// reconnect starts again from the shortest delay.
inline constexpr std::chrono::seconds kConnectionHeld{10};
// How long one connection attempt to one address may take.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The agent: keeps one connection to the server, serves system.os_info and
// process.scan on it, sends system.heartbeat notifications, and reconnects
// with backoff whenever the connection fails or ends. All members run on one
// single-threaded executor; scans run on the scan service's own thread.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> Create(boost::asio::any_io_executor ex, AgentOptions options);

  // Connects, serves and reconnects until Stop.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Agent> self);
  // Ends Run: closes the connection and cancels every wait. Call on the executor.
  void Stop();

  const std::string& ClientId() const { return client_id_; }
  const std::shared_ptr<rpc::Router>& Router() const { return router_; }

 private:
  Agent(boost::asio::any_io_executor ex, AgentOptions options);

  friend boost::asio::awaitable<void> HeartbeatLoop(
      std::shared_ptr<Agent> self, std::shared_ptr<rpc::RpcConnection> conn,
      std::shared_ptr<boost::asio::steady_timer> timer);
  friend boost::asio::awaitable<std::shared_ptr<rpc::RpcConnection>> Connect(
      std::shared_ptr<Agent> self);
  friend boost::asio::awaitable<std::shared_ptr<rpc::RpcConnection>> ConnectTls(
      std::shared_ptr<Agent> self, boost::asio::ip::tcp::socket socket,
      boost::asio::ip::tcp::endpoint remote);

  std::string ServerText() const;

  boost::asio::any_io_executor ex_;
  AgentOptions options_;  // server_host: the server of the attempt in progress
  // The servers to try, shuffled at start, and the one tried now.
  std::vector<ServerAddress> servers_;
  std::size_t server_index_ = 0;
  std::string client_id_;
  std::shared_ptr<ScanService> scans_;
  std::shared_ptr<rpc::Router> router_;
  Backoff backoff_;
  boost::asio::steady_timer wait_timer_;
  std::shared_ptr<boost::asio::steady_timer> heartbeat_timer_;
  // The attempt in progress, so that Stop can end it.
  std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
  std::shared_ptr<boost::asio::ip::tcp::socket> connecting_;
  std::shared_ptr<rpc::RpcConnection> conn_;
  bool stopping_ = false;
};

// The method table of the agent: system.os_info and process.scan.
std::shared_ptr<rpc::Router> MakeAgentRouter(std::shared_ptr<ScanService> scans);

}  // namespace morla::agent
