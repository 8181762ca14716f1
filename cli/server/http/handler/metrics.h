#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "pkg/db/database.h"
#include "pkg/metrics/metrics.h"

namespace morla::handler {

// GET /metrics: the registry's page in the Prometheus text format.
class MetricsApi {
 public:
  explicit MetricsApi(const metrics::Registry& registry) : registry_(registry) {}
  boost::asio::awaitable<void> Page(http::Context& c) const;

 private:
  const metrics::Registry& registry_;
};

// GET /ready: 200 {"message":"ready"} when the database answers a statement,
// 503 {"error":"database unavailable: <cause>"} otherwise.
class ReadyApi {
 public:
  explicit ReadyApi(db::Database& db) : db_(db) {}
  boost::asio::awaitable<void> Check(http::Context& c) const;

 private:
  db::Database& db_;
};

}  // namespace morla::handler
