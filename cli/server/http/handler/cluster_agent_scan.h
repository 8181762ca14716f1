#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"

namespace morla::handler {

// Asks the agent registered for `host` to scan its processes with `rule` and waits for the
// answer, up to the agent link's call timeout; the wait ends early when the agent's
// connection ends or the awaiting operation is cancelled. Fails with "client not connected"
// when no agent is registered for the host, or with the error of the call ("call timeout",
// "call cancelled", "connection closed", the agent's error, a decoding error).
boost::asio::awaitable<Result<protocol::ScanResponse>> ScanHostProcesses(std::string host,
                                                                         protocol::ScanRule rule);

}  // namespace morla::handler
