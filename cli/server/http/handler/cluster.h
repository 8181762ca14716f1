#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

boost::asio::awaitable<void> CreateClusterHandler(http::Context& c);
boost::asio::awaitable<void> ListClustersHandler(http::Context& c);
boost::asio::awaitable<void> GetClusterDetailHandler(http::Context& c);
boost::asio::awaitable<void> UpdateClusterHandler(http::Context& c);
boost::asio::awaitable<void> DeleteClusterHandler(http::Context& c);
}  // namespace morla::handler
