#include "cli/server/http/handler/workflow.h"

#include <stdexcept>

#include "cli/server/http/handler/common.h"
#include "cli/server/http/handler/workflow_client.h"
#include "cli/server/http/handler/workflow_exchange.h"
#include "cli/server/http/handler/workflow_target.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace morla::handler {

boost::asio::awaitable<void> WorkflowProxyHandler(http::Context& c) {
  const auto& agent = config::GlobalConfig().Agent;
  auto target = ParseProxyTarget(agent.Host, agent.Port);
  if (target.err) {
    logger::Error("failed to parse agent address: ", target.err);
    ResponseError(c, 500, "internal server error");
    co_return;
  }
  ProxyStreams streams{c.Stream().socket(), c.ReadBuffer(), c.Parser(), c.Peer(),
                       [&c] { c.Detach(); }};
  ProxyOutcome outcome =
      co_await ServeProxy(ForwardingClient::Global(), std::move(target.value), streams);
  c.MarkWritten(outcome.status, outcome.keep_alive);
  // The answer went out incomplete: abort the handler, so that the recovery step
  // reports it and the connection is closed.
  if (!outcome.abort_error.empty()) {
    throw std::runtime_error("proxy answer aborted: " + outcome.abort_error);
  }
}

}  // namespace morla::handler
