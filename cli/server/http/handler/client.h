#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/client/manager.h"

namespace morla::handler {

// The agent registry's API.
class ClientApi {
 public:
  explicit ClientApi(const client::Manager& agents) : agents_(agents) {}

  // GET /api/clients: 200 {"data": hosts of the connected agents, or null}.
  boost::asio::awaitable<void> ListConnected(http::Context& c) const;

 private:
  const client::Manager& agents_;
};

}  // namespace morla::handler
