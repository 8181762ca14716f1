#include "cli/server/http/handler/cluster_scan.h"

#include <utility>

#include "cli/server/http/handler/cluster_agent_scan.h"
#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/cluster_scan_rule.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/service/cluster/service.h"

namespace morla::handler {

boost::asio::awaitable<void> ScanClusterHandler(http::Context& c) {
  std::optional<std::uint32_t> id = ParseID(c.Param("id"));
  if (!id) {
    ResponseError(c, 400, "invalid id");
    co_return;
  }
  Result<model::Cluster> cluster = co_await cluster::ClusterService().Get(*id);
  if (cluster.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  const protocol::ScanRule rule = ToScanRule(cluster.value.Rules);

  // No hosts gives no entries, which the answer shows as null.
  std::optional<std::vector<ClusterScanResult>> results;
  if (cluster.value.Hosts && !cluster.value.Hosts->empty()) {
    results.emplace();
    results->reserve(cluster.value.Hosts->size());
    for (const std::string& host : *cluster.value.Hosts) {
      Result<protocol::ScanResponse> scan = co_await ScanHostProcesses(host, rule);
      ClusterScanResult entry;
      entry.Host = host;
      if (scan.err) {
        entry.Error = scan.err.Text();
      } else {
        entry.Processes = std::move(scan.value.Processes);
      }
      results->push_back(std::move(entry));
    }
  }
  Response(c, results);
}

}  // namespace morla::handler
