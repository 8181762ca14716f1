#include "cli/server/http/handler/client.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> ListConnectedClientsHandler(http::Context& c) {
  // TODO: list GlobalManager's GetConnectedHosts() once the agent registry lands.
  std::optional<std::vector<std::string>> hosts;
  Response(c, hosts);
  co_return;
}

}  // namespace morla::handler
