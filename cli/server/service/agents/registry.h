#pragma once

// Registry: the connected agents and the listener on the agent port.
//
//   agents::Registry agents;
//   agents.StartTCPServer(ioc.get_executor(), 7071);
//   std::shared_ptr<agents::Agent> c = agents.FindByHost("10.0.0.5");
//   if (!c) return Error(std::string(agents::kNotConnected));
//   Result<protocol::ScanResponse> r = co_await c->ScanProcess(rule);
//
// Each accepted connection becomes an rpc::RpcConnection whose requests go to
// the manager's Router, is registered under its key, is asked once for its OS
// information (logged and kept in the agent's status, like its heartbeats) and
// is removed when the connection ends.
// Nothing else removes an agent.
//
// With Limits::tls set, the agent port speaks TLS only (link_tls.h): an agent is
// registered only after a handshake with a certificate of the client CA that names
// its source address (or any certificate of the CA with allow_any_address), and
// replaces the agents registered for its host only when none of them proved more
// than it did; a refused connection never reaches the registry.
//
// Limits (given to StartTCPServer): the time a call on an agent may wait for its
// answer, the largest frame an agent may send, and the connections kept per
// source address; a connection beyond that bound is closed at once and logged.
//
// Thread safety: every member may be called from any thread. The registry lock
// is never held while an agent is called.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/server/service/agents/agent.h"
#include "cli/server/service/agents/elsewhere.h"
#include "cli/server/service/agents/link_tls.h"
#include "cli/server/service/agents/metrics.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/router.h"

namespace morla::agents {

// The error text (of kind unavailable) when no agent is registered for a host.
inline constexpr std::string_view kNotConnected = "client not connected";

inline constexpr std::size_t kDefaultMaxConnsPerAddress = 64;

// The limits of the agent link; each 0 turns its protection off.
struct Limits {
  // How long a call on an agent waits for its answer.
  std::chrono::milliseconds call_timeout = rpc::kDefaultCallTimeout;
  // The largest frame body an agent may send (up to the 32-bit Content-Length).
  std::uint64_t max_frame_bytes = rpc::kDefaultMaxFrameBytes;
  // Connections kept open per source address.
  std::size_t max_conns_per_address = kDefaultMaxConnsPerAddress;
  // Mutual TLS on the agent port (link_tls.h); plain TCP without a context.
  LinkTls tls;
};

class Registry {
 public:
  // An empty registry whose router serves system.heartbeat. `metrics`, when
  // given, counts the connections and the calls made on agents; it must
  // outlive the registry.
  explicit Registry(const LinkMetrics* metrics = nullptr);
  // Stops accepting (connections already accepted go on; Stop ends them).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Listens on ":port" (every local IPv4 and IPv6 address) and starts the
  // accept loop on `executor`; the connections it accepts keep to `limits`.
  // Returns the error when the port cannot be opened; at most one listener per
  // manager.
  Error StartTCPServer(boost::asio::any_io_executor executor, std::int64_t port,
                       Limits limits = {});
  // The port actually bound (useful after StartTCPServer with port 0); 0
  // before the listener is open.
  std::uint16_t ListenPort() const;

  // Registers a connection under `key`, replacing any entry with that key.
  std::shared_ptr<Agent> Add(std::string key, std::shared_ptr<rpc::RpcConnection> conn);
  // Removes the entry of `key`; nothing happens for an unknown key.
  void Remove(const std::string& key);
  // Removes the entry of `key` only while it still holds `conn`: a late
  // removal never drops a newer connection registered under the same key.
  void Remove(const std::string& key, const rpc::RpcConnection* conn);

  // The agent whose key equals `host`, else one whose key has `host` as its
  // host (compared as text), else null.
  std::shared_ptr<Agent> FindByHost(std::string_view host) const;
  // One host per registered agent (the whole key when it has no host);
  // nullopt, not an empty list, when no agent is registered.
  std::optional<std::vector<std::string>> GetConnectedHosts() const;
  // The registered agents, ordered by address (IPv4 before IPv6, then by port).
  std::vector<std::shared_ptr<Agent>> List() const;
  // How many agents are registered now.
  std::size_t ConnectedCount() const;

  // Asks the agent registered for `host` to scan its processes with `rule` and waits for
  // the answer, up to the link's call timeout; the wait ends early when the agent's
  // connection ends or the awaiting operation is cancelled. Fails with "client not
  // connected" when no agent is registered for the host, or with the error of the call
  // ("call timeout", "call cancelled", "connection closed", the agent's error, a decoding
  // error). The registry lock covers the lookup only, never the call. With other
  // servers set (SetElsewhere), a host not connected here is asked of the server
  // that holds it, with the same outcomes.
  boost::asio::awaitable<Result<protocol::ScanResponse>> ScanHost(std::string host,
                                                                  protocol::ScanRule rule) const;

  // Several servers as one: a host with no agent here is scanned through
  // `elsewhere` (ScanHost, ScanElsewhere, ListEverywhere), and `observer` hears of
  // every agent registered or removed. Call before StartTCPServer; without it the
  // registry serves its own agents only.
  void SetElsewhere(std::shared_ptr<const Elsewhere> elsewhere, std::shared_ptr<Observer> observer);
  bool HasElsewhere() const;
  // Scans hosts with no agent here through the other servers, one request per
  // server: one result per host, in order ("client not connected" for each when
  // there are no other servers).
  boost::asio::awaitable<std::vector<Result<protocol::ScanResponse>>> ScanElsewhere(
      std::vector<std::string> hosts, protocol::ScanRule rule) const;
  // GetConnectedHosts of every live server, this one's included.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> ListEverywhere() const;

  // Stops the agent link: the listener closes, and so does every registered agent's
  // connection; they leave the registry without a line each. Safe to call more than once.
  void Stop();

  rpc::Router& Router() const;

  struct State;  // shared with the accept loop and the connection tasks

 private:
  std::shared_ptr<State> state_;
};

// The handler of system.heartbeat: logs the agent's heartbeat and answers a
// call with null. Params that do not decode get -32602; absent params are
// logged with zero values.
boost::asio::awaitable<rpc::HandlerResult> HandleHeartbeat(rpc::RpcConnection& conn,
                                                           const rpc::RpcRequest& req);

}  // namespace morla::agents
