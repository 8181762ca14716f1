/*
 * Answers with a fixed message, without waiting on anything or touching state.
 */
#include "cli/server/http/handler/ping.h"

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> Ping(http::Context& c) {
  ResponseOK(c, "pong");
  co_return;
}

}  // namespace morla::handler
