#include "cli/server/http/handler/cluster_scan.h"

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> ScanClusterHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

}  // namespace morla::handler
