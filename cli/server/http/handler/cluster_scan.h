#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/service/agents/registry.h"
#include "cli/server/service/cluster/service.h"
#include "pkg/json/record.h"
#include "pkg/metrics/metrics.h"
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
class ClusterScanApi {
 public:
  // `metrics`, when given, times each scan that completes and counts its hosts.
  ClusterScanApi(cluster::Service& store, const agents::Registry& agents,
                 const metrics::HostTaskMetrics* metrics = nullptr)
      : store_(store), agents_(agents), metrics_(metrics) {}

  boost::asio::awaitable<void> Scan(http::Context& c) const;

 private:
  cluster::Service& store_;
  const agents::Registry& agents_;
  const metrics::HostTaskMetrics* metrics_;
};

}  // namespace morla::handler
