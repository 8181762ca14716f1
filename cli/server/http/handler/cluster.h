/*
 * Request handlers written as coroutines: each takes the request's context, returns no value, and
 * reaches the clusters through one service that the class borrows.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/cluster/service.h"

namespace morla::handler {

// The cluster store's API: /api/clusters and /api/clusters/:id.
class ClusterApi {
 public:
  explicit ClusterApi(cluster::Service& store) : store_(store) {}

  boost::asio::awaitable<void> Create(http::Context& c) const;
  boost::asio::awaitable<void> List(http::Context& c) const;
  boost::asio::awaitable<void> Detail(http::Context& c) const;
  boost::asio::awaitable<void> Update(http::Context& c) const;
  boost::asio::awaitable<void> Delete(http::Context& c) const;

 private:
  // Not owned: the service must outlive this object and any handler still suspended in it.
  cluster::Service& store_;
};

}  // namespace morla::handler
