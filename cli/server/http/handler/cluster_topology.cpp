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

// Carries each host task's one part of the graph to the handler, in the order the scans
// finish. It has room for every part, so a task never waits to deliver.
using PartChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, HostGraphPart)>;

// Scans one host entry, turns the answer into its part of the graph at once (the
// records go as soon as that is done) and delivers exactly one part.
asio::awaitable<void> ScanHostTask(std::string host, std::shared_ptr<const protocol::ScanRule> rule,
                                   std::shared_ptr<const HostIndex> index,
                                   std::shared_ptr<PartChannel> parts) {
  HostGraphPart part;
  part.Host = host;
  try {
    HostScanResult result;
    result.Host = host;
    Result<protocol::ScanResponse> scan = co_await ScanHostProcesses(std::move(host), *rule);
    if (scan.err) {
      result.Error = std::move(scan.err);
    } else {
      result.Processes = std::move(scan.value.Processes);
    }
    part = BuildHostPart(result, *index);
  } catch (const std::exception&) {
    std::string listed = std::move(part.Host);
    part = HostGraphPart();
    part.Host = std::move(listed);
    part.Failed = true;
  }
  // Cannot fail: the channel has room for every task's part and is never closed early.
  parts->try_send(boost::system::error_code(), std::move(part));
}

// Room for the answer, so that 16 MB of graph is not copied again and again as it grows.
std::size_t AnswerSize(const std::vector<HostGraphPart>& parts) {
  std::size_t n = 64;
  for (const HostGraphPart& part : parts) {
    n += 2 * part.Host.size() + 32 + part.Nodes.size() + 1;
    n += part.Links.size() * (2 * (part.Host.size() + 12) + 32);
  }
  return n;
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
  auto index = std::make_shared<const HostIndex>(hosts);
  auto channel = std::make_shared<PartChannel>(ex, hosts.size());
  for (const std::string& host : hosts) {
    asio::co_spawn(ex, ScanHostTask(host, rule, index, channel), asio::detached);
  }

  // Every task delivers exactly one part, so taking as many as there are hosts waits for
  // all of them. Parts come in the order the scans finished.
  std::vector<HostGraphPart> parts;
  parts.reserve(hosts.size());
  while (parts.size() < hosts.size()) {
    auto [ec, part] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // only when the request itself is being torn down
    parts.push_back(std::move(part));
  }

  std::string out;
  out.reserve(AnswerSize(parts));
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  WriteTopology(w, parts, *index);
  w.EndObject();
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
