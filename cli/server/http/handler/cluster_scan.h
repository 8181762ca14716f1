#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "pkg/json/record.h"
#include "pkg/protocol/scan.h"

namespace morla::handler {

// One host's entry in a cluster scan answer: its processes, or why it has none.
struct ClusterScanResult {
  std::string Host;
  std::optional<std::vector<protocol::ProcessInfo>> Processes;
  std::string Error;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("host", &ClusterScanResult::Host),
                      json::Field("processes", &ClusterScanResult::Processes),
                      json::OmitEmpty("error", &ClusterScanResult::Error)};
  }
};

// POST /api/clusters/:id/scan: scans the cluster's hosts one after the other.
boost::asio::awaitable<void> ScanClusterHandler(http::Context& c);

}  // namespace morla::handler
