#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"

namespace morla::handler {

// GET /api/diagnosis
boost::asio::awaitable<void> GetDiagnosis(http::Context& c);
// GET /api/diagnosis/:id/detail
boost::asio::awaitable<void> GetDiagnosisDetail(http::Context& c);
}  // namespace morla::handler
