#include "cli/server/http/handler/agents.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> AgentApi::ListConnected(http::Context& c) const {
  // No agent connected: no list at all, answered as null rather than [].
  std::optional<std::vector<std::string>> hosts = agents_.GetConnectedHosts();
  Response(c, hosts);
  co_return;
}

}  // namespace morla::handler
