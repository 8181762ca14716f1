#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// GET /api/clients: 200 {"data": hosts of the connected agents, or null}.
boost::asio::awaitable<void> ListConnectedClientsHandler(http::Context& c);
}  // namespace morla::handler
