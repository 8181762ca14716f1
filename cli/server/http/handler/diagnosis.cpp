#include "cli/server/http/handler/diagnosis.h"

#include "cli/server/http/handler/common.h"

namespace morla::handler {

boost::asio::awaitable<void> GetDiagnosis(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

boost::asio::awaitable<void> GetDiagnosisDetail(http::Context& c) {
  ResponseError(c, 501, "not implemented");
  co_return;
}

}  // namespace morla::handler
