#pragma once

// The hooks through which several servers act as one: agents connected to the
// other servers of a cluster, and the news of agents arriving and leaving here.
// A registry without them (one server alone) behaves as if they did not exist.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"

namespace morla::agents {

// The agents of the other servers.
class Elsewhere {
 public:
  virtual ~Elsewhere() = default;

  // Scans hosts that have no agent here on the servers that hold them, one request
  // per server. One result per host, in order; each is what a scan on the holding
  // server gives, or "client not connected" when no live server holds the host.
  virtual boost::asio::awaitable<std::vector<Result<protocol::ScanResponse>>> ScanHosts(
      std::vector<std::string> hosts, protocol::ScanRule rule) const = 0;

  // The hosts of the agents of every live server, this one's included, in an order
  // that every server gives alike; nullopt when there are none.
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> AllConnectedHosts()
      const = 0;
};

// Told when an agent has been registered or has left, with its key; called outside
// the registry's lock, on the thread that registered or removed it. It must not block.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Registered(const std::string& key) = 0;
  virtual void Left(const std::string& key) = 0;
};

}  // namespace morla::agents
