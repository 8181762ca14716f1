#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/diagnosis/diagnosis.h"

namespace morla::handler {

// The diagnosis API. Log files are read on `file_reads` (a pool of its own, so that a
// large run's parse does not hold the server's I/O threads); it outlives the handlers.
class DiagnosisApi {
 public:
  DiagnosisApi(const diagnosis::Service& runs, boost::asio::any_io_executor file_reads)
      : runs_(runs), file_reads_(std::move(file_reads)) {}

  // GET /api/diagnosis
  boost::asio::awaitable<void> List(http::Context& c) const;
  // GET /api/diagnosis/:id/detail
  boost::asio::awaitable<void> Detail(http::Context& c) const;

 private:
  const diagnosis::Service& runs_;
  boost::asio::any_io_executor file_reads_;
};

}  // namespace morla::handler
