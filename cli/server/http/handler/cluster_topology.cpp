#include "cli/server/http/handler/cluster_topology.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/handler/cluster_agent_scan.h"
#include "cli/server/http/handler/cluster_graph.h"
#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/cluster_scan_rule.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/service/cluster/service.h"

namespace morla::handler {
namespace {

namespace asio = boost::asio;

// Carries each host task's one result to the handler, in the order the scans finish. It has
// room for every result, so a task never waits to deliver.
using ResultChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, HostScanResult)>;

// Scans one host entry and delivers exactly one result.
asio::awaitable<void> ScanHostTask(std::string host, std::shared_ptr<const protocol::ScanRule> rule,
                                   std::shared_ptr<ResultChannel> results) {
  HostScanResult result;
  result.Host = host;
  try {
    Result<protocol::ScanResponse> scan = co_await ScanHostProcesses(std::move(host), *rule);
    if (scan.err) {
      result.Error = std::move(scan.err);
    } else {
      result.Processes = std::move(scan.value.Processes);
    }
  } catch (const std::exception& e) {
    result.Error = Error(e.what());
  }
  // Cannot fail: the channel has room for every task's result and is never closed early.
  results->try_send(boost::system::error_code(), std::move(result));
}

}  // namespace

asio::awaitable<void> GetCluster(http::Context& c) {
  std::optional<std::string> param = c.Query("cluster_id");
  if (!param || param->empty()) {
    ResponseError(c, 400, "missing required parameter: cluster_id");
    co_return;
  }
  std::optional<std::uint32_t> id = ParseID(*param);
  if (!id) {
    ResponseError(c, 400, "invalid cluster_id");
    co_return;
  }
  Result<model::Cluster> cluster = co_await cluster::ClusterService().Get(*id);
  if (cluster.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  static const std::vector<std::string> kNoHosts;
  const std::vector<std::string>& hosts = cluster.value.Hosts ? *cluster.value.Hosts : kNoHosts;

  // One task per host entry, all at once; an entry listed twice is scanned twice.
  auto ex = co_await asio::this_coro::executor;
  auto rule = std::make_shared<const protocol::ScanRule>(ToScanRule(cluster.value.Rules));
  auto channel = std::make_shared<ResultChannel>(ex, hosts.size());
  for (const std::string& host : hosts) {
    asio::co_spawn(ex, ScanHostTask(host, rule, channel), asio::detached);
  }

  // Every task delivers exactly one result, so taking as many as there are hosts waits for
  // all of them. Results come in the order the scans finished.
  std::vector<HostScanResult> results;
  results.reserve(hosts.size());
  while (results.size() < hosts.size()) {
    auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // only when the request itself is being torn down
    results.push_back(std::move(result));
  }

  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  WriteTopology(w, results, hosts);
  w.EndObject();
  WriteJSON(c, 200, out, w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
