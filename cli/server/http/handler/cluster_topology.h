#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// GET /api/cluster?cluster_id=N
boost::asio::awaitable<void> GetCluster(http::Context& c);
}  // namespace morla::handler
