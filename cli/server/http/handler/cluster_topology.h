/*
 * Connects the cluster store, which supplies hosts and rule, with the builder that turns them into
 * a graph.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/cluster/service.h"
#include "cli/server/service/topology/builder.h"

namespace morla::handler {

// The topology of a cluster's processes.
class TopologyApi {
 public:
  TopologyApi(cluster::Service& store, const topology::Builder& builder)
      : store_(store), builder_(builder) {}

  // GET /api/cluster?cluster_id=N
  boost::asio::awaitable<void> Get(http::Context& c) const;

 private:
  // Both are borrowed and must outlive this object and its running requests.
  cluster::Service& store_;
  const topology::Builder& builder_;
};

}  // namespace morla::handler
