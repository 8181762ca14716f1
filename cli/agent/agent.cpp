#include "cli/agent/agent.h"

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <ctime>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/agent/host_info.h"
#include "pkg/logger/logger.h"
#include "pkg/protocol/methods.h"
#include "pkg/protocol/system.h"

namespace morla::agent {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<rpc::HandlerResult> HandleOSInfo(rpc::RpcConnection&, const rpc::RpcRequest&) {
  protocol::OSInfoResponse info;
  info.Hostname = HostName();
  info.OS = "linux";
  info.Arch = MachineArch();
  info.CPUs = CpuCount();
  co_return rpc::HandlerResult::Value(info);
}

asio::awaitable<rpc::HandlerResult> HandleScan(std::shared_ptr<ScanService> scans,
                                               const rpc::RpcRequest& req) {
  auto params = rpc::DecodeParams<protocol::ScanRequest>(req);
  if (params.err) co_return rpc::HandlerResult::Fail(*params.err);
  // Without params the rule is empty, which selects every process.
  protocol::ScanRule rule;
  if (params.value) rule = std::move(params.value->Rule);
  auto started = std::chrono::steady_clock::now();
  auto scanned = co_await ScanService::Scan(std::move(scans), std::move(rule));
  if (scanned.err) {
    logger::Error("Scan failed: ", scanned.err);
    co_return rpc::HandlerResult::Fail(scanned.err);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  logger::Debugf("Scanned %d processes in %dms", scanned.value.Processes->size(), ms.count());
  co_return rpc::HandlerResult::Value(scanned.value);
}

// The seed of the reconnect jitter. From getrandom (glibc 2.25) rather than
// std::random_device: libstdc++ implements that with arc4random, which would make
// glibc 2.36 the oldest C library the portable agent runs on.
std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = 0;  // no entropy yet (early boot): the clock alone still spreads the agents
  }
  return seed ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::shared_ptr<rpc::Router> MakeAgentRouter(std::shared_ptr<ScanService> scans) {
  auto router = std::make_shared<rpc::Router>();
  router->Register(std::string(protocol::kMethodOSInfo), HandleOSInfo);
  router->Register(
      std::string(protocol::kMethodScan),
      [scans](rpc::RpcConnection&, const rpc::RpcRequest& req) { return HandleScan(scans, req); });
  return router;
}

Agent::Agent(asio::any_io_executor ex, AgentOptions options)
    : ex_(ex),
      options_(std::move(options)),
      client_id_(options_.client_id.empty() ? HostName() : options_.client_id),
      scans_(std::make_shared<ScanService>(ScannerOptions{options_.proc_root, 0, 0})),
      router_(MakeAgentRouter(scans_)),
      backoff_(options_.reconnect_min, options_.reconnect_max, RandomSeed()),
      wait_timer_(ex) {
  // Several servers: each agent begins at a random one, so that a fleet spreads over
  // them, and moves on to the next whenever its connection fails or ends.
  // The options have been checked: the list has at least one entry.
  servers_ = options_.Servers().value;
  if (servers_.size() > 1) {
    std::mt19937_64 random(RandomSeed());
    std::shuffle(servers_.begin(), servers_.end(), random);
  }
  if (!servers_.empty()) {
    options_.server_host = servers_.front().host;
    options_.server_port = servers_.front().port;
  }
}

std::shared_ptr<Agent> Agent::Create(asio::any_io_executor ex, AgentOptions options) {
  return std::shared_ptr<Agent>(new Agent(ex, std::move(options)));
}

std::string Agent::ServerText() const {
  bool v6 = options_.server_host.find(':') != std::string::npos;
  return (v6 ? "[" + options_.server_host + "]" : options_.server_host) + ":" +
         std::to_string(options_.server_port);
}

void Agent::Stop() {
  stopping_ = true;
  wait_timer_.cancel();
  // A connection attempt in progress (name lookup or connect) ends at once.
  if (resolver_) resolver_->cancel();
  if (connecting_) {
    boost::system::error_code ignored;
    connecting_->close(ignored);
  }
  if (heartbeat_timer_) heartbeat_timer_->cancel();
  if (conn_) conn_->Close();
}

// The TLS handshake on a connected socket, under the connect time limit; the
// JSON-RPC connection then reads and writes through the session. The files are read
// again for every connection, so that renewed ones are taken up without a restart.
asio::awaitable<std::shared_ptr<rpc::RpcConnection>> ConnectTls(std::shared_ptr<Agent> self,
                                                                tcp::socket socket,
                                                                tcp::endpoint remote) {
  auto ctx = MakeClientContext(self->options_.tls);
  if (ctx.err) {
    logger::Error("Cannot use TLS: ", ctx.err);
    co_return nullptr;
  }
  const std::string& name = self->options_.tls.server_name.empty() ? self->options_.server_host
                                                                   : self->options_.tls.server_name;
  auto session = NewClientSession(*ctx.value, socket, name);
  if (session.err) {
    logger::Error("Cannot use TLS: ", session.err);
    co_return nullptr;
  }
  // Stop closes the socket: the handshake then ends at once. The agent's io_context
  // runs on one thread, as the handshake needs.
  auto handshaking = std::make_shared<tcp::socket>(std::move(socket));
  self->connecting_ = handshaking;
  boost::system::error_code herr =
      co_await rpc::TlsHandshake(*handshaking, session.value.get(), kConnectTimeout);
  self->connecting_.reset();
  if (self->stopping_) co_return nullptr;
  if (herr) {
    logger::Error("TLS handshake with server " + self->ServerText() + " failed: ",
                  TlsErrorText(herr, session.value.get()));
    co_return nullptr;
  }
  co_return rpc::RpcConnection::Create(std::move(*handshaking), std::move(session.value),
                                       self->router_, remote);
}

// One attempt: every address of the server in turn, each with a time limit.
asio::awaitable<std::shared_ptr<rpc::RpcConnection>> Connect(std::shared_ptr<Agent> self) {
  auto resolver = std::make_shared<tcp::resolver>(self->ex_);
  self->resolver_ = resolver;
  auto [rerr, results] = co_await resolver->async_resolve(
      self->options_.server_host, std::to_string(self->options_.server_port), kAwait);
  self->resolver_.reset();
  if (self->stopping_) co_return nullptr;
  if (rerr) {
    logger::Error("Failed to resolve server " + self->ServerText() + ": ", rerr.message());
    co_return nullptr;
  }
  boost::system::error_code last;
  for (const auto& entry : results) {
    if (self->stopping_) co_return nullptr;
    auto socket = std::make_shared<tcp::socket>(self->ex_);
    asio::steady_timer deadline(self->ex_, kConnectTimeout);
    // Closing the socket makes the pending connect fail at once.
    deadline.async_wait([socket](boost::system::error_code ec) {
      if (!ec) socket->close();
    });
    self->connecting_ = socket;
    auto [cerr] = co_await socket->async_connect(entry.endpoint(), kAwait);
    self->connecting_.reset();
    deadline.cancel();
    if (self->stopping_) co_return nullptr;
    if (cerr || !socket->is_open()) {
      last = cerr ? cerr : asio::error::timed_out;
      continue;
    }
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::keep_alive(true), ignored);
    socket->set_option(tcp::no_delay(true), ignored);
    if (self->options_.tls.Enabled()) {
      co_return co_await ConnectTls(self, std::move(*socket), entry.endpoint());
    }
    co_return rpc::RpcConnection::Create(std::move(*socket), self->router_);
  }
  logger::Error("Failed to connect to server " + self->ServerText() + ": ",
                last ? last.message() : std::string("no address"));
  co_return nullptr;
}

asio::awaitable<void> HeartbeatLoop(std::shared_ptr<Agent> self,
                                    std::shared_ptr<rpc::RpcConnection> conn,
                                    std::shared_ptr<asio::steady_timer> timer) {
  while (!conn->Ended() && !self->stopping_) {
    protocol::HeartbeatRequest hb;
    hb.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
    hb.ClientID = self->client_id_;
    hb.Load = std::max<std::int64_t>(0, LoadTimes100(self->options_.proc_root));
    Error err = co_await conn->Notify(std::string(protocol::kMethodHeartbeat), json::Encode(hb));
    if (err) {
      if (!rpc::IsConnectionClosed(err)) logger::Error("Failed to send heartbeat: ", err);
      co_return;
    }
    logger::Debugf("Heartbeat sent: timestamp=%d, load=%d", hb.Timestamp, hb.Load);
    timer->expires_after(self->options_.heartbeat_interval);
    co_await timer->async_wait(kAwait);
  }
}

asio::awaitable<void> Agent::Run(std::shared_ptr<Agent> self) {
  logger::Info("Agent " + self->client_id_ + " connecting to server " + self->ServerText());
  while (!self->stopping_) {
    auto conn = co_await Connect(self);
    if (conn && !self->stopping_) {
      logger::Info("Connected to server " + self->ServerText());
      auto started = std::chrono::steady_clock::now();
      self->conn_ = conn;
      self->heartbeat_timer_ = std::make_shared<asio::steady_timer>(self->ex_);
      asio::co_spawn(self->ex_, HeartbeatLoop(self, conn, self->heartbeat_timer_), asio::detached);
      co_await conn->WaitDisconnect();
      self->heartbeat_timer_->cancel();
      self->heartbeat_timer_.reset();
      self->conn_.reset();
      if (self->stopping_) break;
      logger::Info("Disconnected from server " + self->ServerText());
      if (std::chrono::steady_clock::now() - started >= kConnectionHeld) self->backoff_.Reset();
    } else if (conn) {
      conn->Close();
    }
    if (self->stopping_) break;
    if (self->servers_.size() > 1) {
      self->server_index_ = (self->server_index_ + 1) % self->servers_.size();
      self->options_.server_host = self->servers_[self->server_index_].host;
      self->options_.server_port = self->servers_[self->server_index_].port;
      logger::Info("Next server: " + self->ServerText());
    }
    auto delay = self->backoff_.Next();
    logger::Info("Reconnecting in " + std::to_string(delay.count()) + "ms");
    self->wait_timer_.expires_after(delay);
    co_await self->wait_timer_.async_wait(kAwait);
  }
  logger::Info("Agent stopped");
}

}  // namespace morla::agent
