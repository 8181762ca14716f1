#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/agents/registry.h"

namespace morla::handler {

// The agent registry's API.
class AgentApi {
 public:
  explicit AgentApi(const agents::Registry& agents) : agents_(agents) {}

  // GET /api/clients: 200 {"data": hosts of the connected agents, or null}.
  boost::asio::awaitable<void> ListConnected(http::Context& c) const;
  // GET /api/agents: 200 {"data": [one status per agent, ordered by address]}
  // (an empty list when none is connected). Each: address, host, hostname, os,
  // arch, cpus (empty texts and 0 until the agent said), connectedSince,
  // lastHeartbeat (null before the first) and load (null before the first
  // heartbeat).
  boost::asio::awaitable<void> List(http::Context& c) const;

 private:
  const agents::Registry& agents_;
};

}  // namespace morla::handler
