#include "cli/server/http/handler/workflow.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "cli/server/http/handler/common.h"
#include "cli/server/http/handler/workflow_client.h"
#include "cli/server/http/handler/workflow_exchange.h"
#include "cli/server/http/handler/workflow_target.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace morla::handler {
namespace {

// A time limit setting in seconds; 0 is none. Capped so that a deadline stays
// within the clock's range.
WaitDuration Seconds(std::int64_t s) {
  constexpr std::int64_t kLongest = 10ll * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kLongest));
}

ProxyLimits LimitsFrom(const config::Config& cfg) {
  ProxyLimits l;
  l.connect = Seconds(cfg.Agent.ConnectTimeout);
  l.agent_read = Seconds(cfg.Agent.ReadTimeout);
  l.agent_send = Seconds(cfg.Agent.SendTimeout);
  l.client_body = Seconds(cfg.Server.BodyTimeout);
  l.client_send = Seconds(cfg.Server.SendTimeout);
  return l;
}

}  // namespace

boost::asio::awaitable<void> WorkflowProxyHandler(http::Context& c) {
  const auto& cfg = config::GlobalConfig();
  const auto& agent = cfg.Agent;
  auto target = ParseProxyTarget(agent.Host, agent.Port);
  if (target.err) {
    logger::Error("failed to parse agent address: ", target.err);
    ResponseError(c, 500, "internal server error");
    co_return;
  }
  ProxyStreams streams{c.Stream().socket(), c.ReadBuffer(), c.Parser(), c.Peer(),
                       [&c] { c.Detach(); }};
  ProxyOutcome outcome = co_await ServeProxy(ForwardingClient::Global(), std::move(target.value),
                                             streams, LimitsFrom(cfg));
  if (!outcome.client_error.empty()) c.AddError(outcome.client_error);
  c.MarkWritten(outcome.status, outcome.keep_alive);
  // The answer went out incomplete: abort the handler, so that the recovery step
  // reports it and the connection is closed.
  if (!outcome.abort_error.empty()) {
    throw std::runtime_error("proxy answer aborted: " + outcome.abort_error);
  }
}

}  // namespace morla::handler
