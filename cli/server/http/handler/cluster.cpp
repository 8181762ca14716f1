#include "cli/server/http/handler/cluster.h"

#include <string>
#include <utility>

#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/cluster_request.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/http/url.h"
#include "pkg/db/errors.h"

namespace morla::handler {

boost::asio::awaitable<void> ClusterApi::Create(http::Context& c) const {
  CreateClusterRequest req;
  if (Error err = BindCreateClusterRequest(c.Body(), req)) {
    ResponseError(c, 400, err.Text());
    co_return;
  }
  auto created = co_await store_.Create(std::move(req.Name), std::move(req.Description),
                                        std::move(req.Hosts), std::move(req.Rules));
  if (created.err) {
    // A value the table refuses (a name or description too long for its column)
    // is the request's fault; any other failure, a taken name included, is ours.
    int status = cluster::IsRefusedValue(created.err) ? 400 : 500;
    ResponseError(c, status, "failed to create cluster: " + created.err.Text());
    co_return;
  }
  Response(c, created.value);
}

boost::asio::awaitable<void> ClusterApi::List(http::Context& c) const {
  // "page=+2" is page 2: a '+' in these numbers is a sign, not an encoded space.
  std::optional<std::string> page_text = http::QueryValue(c.RawQuery(), "page", false);
  std::optional<std::int64_t> page = ParseInt64(page_text ? *page_text : "1");
  if (!page) {
    ResponseError(c, 400, "invalid page parameter");
    co_return;
  }
  std::optional<std::string> per_page_text = http::QueryValue(c.RawQuery(), "per_page", false);
  std::optional<std::int64_t> per_page = ParseInt64(per_page_text ? *per_page_text : "10");
  if (!per_page) {
    ResponseError(c, 400, "invalid per_page parameter");
    co_return;
  }
  auto listed = co_await store_.List(*page, *per_page);
  if (listed.err) {
    ResponseError(c, 500, "failed to list clusters");
    co_return;
  }
  ResponsePage(c, *page, *per_page, listed.value.Total, listed.value.Clusters);
}

boost::asio::awaitable<void> ClusterApi::Detail(http::Context& c) const {
  std::optional<std::uint32_t> id = ParseID(c.Param("id"));
  if (!id) {
    ResponseError(c, 400, "invalid id");
    co_return;
  }
  auto got = co_await store_.Get(*id);
  if (got.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  Response(c, got.value);
}

boost::asio::awaitable<void> ClusterApi::Update(http::Context& c) const {
  std::optional<std::uint32_t> id = ParseID(c.Param("id"));
  if (!id) {
    ResponseError(c, 400, "invalid id");
    co_return;
  }
  UpdateClusterRequest req;
  if (Error err = BindUpdateClusterRequest(c.Body(), req)) {
    ResponseError(c, 400, err.Text());
    co_return;
  }
  // A cluster that cannot be read answers as missing, as the read itself does.
  auto got = co_await store_.Get(*id);
  if (got.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  // Only the given fields are written, in one statement, so that an update
  // racing another or a delete neither undoes the other's fields nor brings a
  // deleted cluster back.
  cluster::Changes changes;
  changes.Name = std::move(req.Name);
  changes.Description = std::move(req.Description);
  changes.Hosts = std::move(req.Hosts);
  changes.Rules = std::move(req.Rules);
  Error updated = co_await store_.Update(*id, std::move(changes));
  if (db::IsRecordNotFound(updated)) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  if (updated) {
    ResponseError(c, cluster::IsRefusedValue(updated) ? 400 : 500, "failed to update cluster");
    co_return;
  }
  ResponseOK(c, "cluster updated");
}

boost::asio::awaitable<void> ClusterApi::Delete(http::Context& c) const {
  std::optional<std::uint32_t> id = ParseID(c.Param("id"));
  if (!id) {
    ResponseError(c, 400, "invalid id");
    co_return;
  }
  Error deleted = co_await store_.Delete(*id);
  if (deleted) {
    ResponseError(c, 500, "failed to delete cluster");
    co_return;
  }
  ResponseOK(c, "cluster deleted");
}

}  // namespace morla::handler
