#pragma once

// Agent: one connected agent, known by its key (the remote address of its TCP
// connection), with the two calls the server makes on it.
//
//   Result<protocol::ScanResponse> r = co_await client->ScanProcess(rule);
//   if (r.err) ...  // "connection closed", "rpc error N: message", "call timeout", ...
//
// A Agent never changes after it has been made and is shared by reference; it
// stays usable after it has left the registry (its calls then fail with the
// connection-closed error). Calls wait until the agent answers, its connection
// ends, the connection's call timeout passes or the awaiting operation is
// cancelled; the waiting coroutine holds no lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"

namespace morla::agents {

class Agent {
 public:
  Agent(std::string id, std::shared_ptr<rpc::RpcConnection> conn)
      : ID(std::move(id)), Conn(std::move(conn)) {}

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
};

// The host of a key: the part before its last colon, brackets removed
// ("[::1]:40000" gives "::1"). A key without a port, or an IPv6 address
// without brackets, has no host.
std::optional<std::string_view> HostOfKey(std::string_view key);

}  // namespace morla::agents
