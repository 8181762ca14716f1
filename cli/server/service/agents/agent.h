#pragma once

// Agent: one connected agent, known by its key (the remote address of its TCP
// connection), with the two calls the server makes on it.
//
//   Result<protocol::ScanResponse> r = co_await client->ScanProcess(rule);
//   if (r.err) ...  // "connection closed", "rpc error N: message", "call timeout", ...
//
// An Agent's key and connection never change after it has been made; it is
// shared by reference and stays usable after it has left the registry (its
// calls then fail with the connection-closed error). Calls wait until the agent
// answers, its connection ends, the connection's call timeout passes or the
// awaiting operation is cancelled; the waiting coroutine holds no lock.
//
// Beside them an Agent keeps a small status for the agent list: when it
// connected, what it said about its system, and its last heartbeat. The status
// has a lock of its own, held only to copy it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/server/service/agents/metrics.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"

namespace morla::agents {

// What the server knows of a connected agent besides its connection.
struct AgentStatus {
  std::chrono::system_clock::time_point connected_since{};
  // The answer of system.os_info, once it came.
  std::optional<protocol::OSInfoResponse> os_info;
  // When the server received the last heartbeat, and the load it carried.
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
  std::int64_t load = 0;
};

class Agent {
 public:
  // `metrics`, when given, counts the calls made on the agent.
  Agent(std::string id, std::shared_ptr<rpc::RpcConnection> conn,
        const LinkMetrics* metrics = nullptr)
      : ID(std::move(id)), Conn(std::move(conn)), metrics_(metrics) {
    status_.connected_since = std::chrono::system_clock::now();
  }

  // A copy of the status as it is now.
  AgentStatus Status() const;
  void SetOSInfo(protocol::OSInfoResponse info);
  // A heartbeat received now.
  void RecordHeartbeat(std::int64_t load);

  // Calls system.os_info without params. A null result gives a record of
  // empty texts and 0.
  boost::asio::awaitable<Result<protocol::OSInfoResponse>> GetOSInfo() const;

  // Calls process.scan with {"rule": rule}.
  boost::asio::awaitable<Result<protocol::ScanResponse>> ScanProcess(protocol::ScanRule rule) const;
  boost::asio::awaitable<Result<protocol::ScanResponse>> ScanProcess(
      protocol::ScanRequest request) const;

  // "10.0.0.5:40000" or "[::1]:40000".
  const std::string ID;
  const std::shared_ptr<rpc::RpcConnection> Conn;

 private:
  const LinkMetrics* metrics_;
  mutable std::mutex status_mu_;  // guards status_
  AgentStatus status_;
};

// The host of a key: the part before its last colon, brackets removed
// ("[::1]:40000" gives "::1"). A key without a port, or an IPv6 address
// without brackets, has no host.
std::optional<std::string_view> HostOfKey(std::string_view key);

}  // namespace morla::agents
