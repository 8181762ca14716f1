#include "cli/server/http/handler/client.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/server/http/handler/common.h"
#include "cli/server/service/client/manager.h"

namespace morla::handler {

boost::asio::awaitable<void> ListConnectedClientsHandler(http::Context& c) {
  // No agent connected: no list at all, answered as null rather than [].
  std::optional<std::vector<std::string>> hosts = client::GlobalManager().GetConnectedHosts();
  Response(c, hosts);
  co_return;
}

}  // namespace morla::handler
