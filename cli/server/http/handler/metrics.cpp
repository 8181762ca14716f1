/*
 * Serves the metrics page, rendered whole in memory before it is sent, and a readiness check that
 * waits on one database round trip and turns its error into a 503.
 */
#include "cli/server/http/handler/metrics.h"

#include <string>

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> MetricsApi::Page(http::Context& c) const {
  std::string page;
  page.reserve(16 * 1024);
  registry_.Write(page);
  c.Send(200, "text/plain; version=0.0.4; charset=utf-8", std::move(page));
  co_return;
}

boost::asio::awaitable<void> ReadyApi::Check(http::Context& c) const {
  // The returned row is dropped; only the query's error decides.
  db::RowFunc ignore = [](const db::Row&) { return Error(); };
  Result<std::int64_t> rows = co_await db_.Query("SELECT 1", {}, std::move(ignore));
  if (rows.err) {
    ResponseError(c, 503, "database unavailable: " + std::string(rows.err.Text()));
    co_return;
  }
  ResponseOK(c, "ready");
}

}  // namespace morla::handler
