#include "cli/server/http/handler/diagnosis.h"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/handler/common.h"
#include "cli/server/service/diagnosis/diagnosis.h"

namespace morla::handler {
namespace {

// A detail read parses a whole log file, which can take a noticeable time for
// a large run; it runs here so that the server's I/O threads keep serving.
boost::asio::thread_pool& FileReadPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::awaitable<Result<diagnosis::DiagnosisRecords>> ReadDetail(std::string id) {
  co_return diagnosis::GetDiagnosisDetail(id);
}

}  // namespace

boost::asio::awaitable<void> GetDiagnosis(http::Context& c) {
  Result<diagnosis::DiagnosisList> list = diagnosis::GetDiagnosisList();
  if (list.err) {
    ResponseError(c, 500, "failed to get diagnosis list");
    co_return;
  }
  WriteJSONValue(c, 200, list.value);
}

boost::asio::awaitable<void> GetDiagnosisDetail(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) {
    ResponseError(c, 400, "id is required");
    co_return;
  }
  Result<diagnosis::DiagnosisRecords> detail = co_await boost::asio::co_spawn(
      FileReadPool(), ReadDetail(std::move(id)), boost::asio::use_awaitable);
  if (detail.err) {
    ResponseError(c, 500, "failed to get diagnosis detail: " + detail.err.Text());
    co_return;
  }

  std::string body;
  if (detail.value) {
    std::size_t size = 2;
    for (const json::RawJson& record : *detail.value) size += record.text.size() + 1;
    body.reserve(size);
  }
  json::Writer w(body);
  json::WriteValue(w, detail.value);
  WriteJSON(c, 200, std::move(body), w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
