/*
 * Answers a topology request in stages, each of which can end it: check the query, load the
 * cluster, build the graph from its hosts and rule, write the JSON. A missing or empty cluster_id
 * and a malformed one get different 400 messages, and a failed load is a 404.
 */
#include "cli/server/http/handler/cluster_topology.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/common.h"
#include "pkg/json/writer.h"

namespace morla::handler {

boost::asio::awaitable<void> TopologyApi::Get(http::Context& c) const {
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
  Result<model::Cluster> cluster = co_await store_.Get(*id);
  if (cluster.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  std::vector<std::string> hosts;
  // An absent host list becomes an empty one, so the builder is still run.
  if (cluster.value.Hosts) hosts = std::move(*cluster.value.Hosts);

  // The HTTP layer cancels the handler when its client goes away: the build
  // abandons its scans and nothing is answered.
  std::optional<topology::Graph> graph =
      co_await builder_.Build(std::move(hosts), std::move(cluster.value.Rules));
  if (!graph) co_return;

  std::string out;
  // Sized before writing, so that a large graph need not be copied as the buffer grows.
  out.reserve(graph->WrittenSize());
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  graph->Write(w);
  w.EndObject();
  // A writer failure is passed on as an error, which sends an empty body instead of partial JSON.
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
