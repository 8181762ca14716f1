/*
 * Finds the agent registered for a host and forwards the scan to it, turning a missing agent into
 * an error result.
 */
#include "cli/server/http/handler/cluster_agent_scan.h"

#include <memory>
#include <utility>

#include "cli/server/service/client/manager.h"

namespace morla::handler {

boost::asio::awaitable<Result<protocol::ScanResponse>> ScanHostProcesses(std::string host,
                                                                         protocol::ScanRule rule) {
  // The registry lock covers the lookup only, never the call.
  std::shared_ptr<client::Client> agent = client::GlobalManager().GetClientByHost(host);
  if (!agent) {
    co_return Result<protocol::ScanResponse>{{}, Error(std::string(client::kClientNotConnected))};
  }
  // The local shared_ptr keeps the client alive while this coroutine is suspended.
  co_return co_await agent->ScanProcess(std::move(rule));
}

}  // namespace morla::handler
