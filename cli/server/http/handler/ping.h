#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// GET /ping: 200 {"message":"pong"}.
boost::asio::awaitable<void> Ping(http::Context& c);
}  // namespace morla::handler
