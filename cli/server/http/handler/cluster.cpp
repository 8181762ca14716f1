#include "cli/server/http/handler/cluster.h"

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> CreateClusterHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

boost::asio::awaitable<void> ListClustersHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

boost::asio::awaitable<void> GetClusterDetailHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

boost::asio::awaitable<void> UpdateClusterHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

boost::asio::awaitable<void> DeleteClusterHandler(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

}  // namespace morla::handler
