#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// Every method under /workflows/*path: forwarded to the agent's workflow service.
// A streaming route: the handler reads the body and writes the answer itself.
boost::asio::awaitable<void> WorkflowProxyHandler(http::Context& c);
}  // namespace morla::handler
