#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"

namespace morla::handler {

// Asks the agent registered for `host` to scan its processes with `rule` and waits for the
// answer, however long the agent takes; the wait ends early only when the agent's connection
// ends. Fails with "client not connected" when no agent is registered for the host, or with
// the error of the call.
boost::asio::awaitable<Result<protocol::ScanResponse>> ScanHostProcesses(std::string host,
                                                                         protocol::ScanRule rule);

}  // namespace morla::handler
