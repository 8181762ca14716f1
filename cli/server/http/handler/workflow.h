#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/http/router.h"
#include "cli/server/proxy/workflow_proxy.h"
#include "pkg/config/config.h"

namespace morla::handler {

// The workflow proxy's options from the configuration: the service's address and
// time limits (agent section), the client-side limits (server section) and the
// HTTP proxy of the environment.
proxy::WorkflowProxyOptions WorkflowProxyOptionsFrom(const config::Config& cfg);

// Every method under /workflows/*path: forwarded by `proxy` to the workflow service.
// A streaming route: the handler takes the connection over, reads the body and
// writes the answer itself.
boost::asio::awaitable<void> WorkflowProxyHandler(proxy::WorkflowProxy& proxy, http::Context& c);

// The route's handler bound to `proxy`, which outlives the route.
http::Handler WorkflowProxyRoute(proxy::WorkflowProxy& proxy);

}  // namespace morla::handler
