#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// POST /api/clusters/:id/scan
boost::asio::awaitable<void> ScanClusterHandler(http::Context& c);
}  // namespace morla::handler
