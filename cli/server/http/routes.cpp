/*
 * Fills the route table, pairing methods and path patterns with handlers, and installs the answer
 * for unmatched requests. Buffered API handlers are plain functions, while the workflow proxy and
 * the web tree are held by shared pointers inside the handler closures, so the table itself keeps
 * them alive. It has to run before the server starts to serve, since handlers are added to the
 * engine without a lock.
 */
#include "cli/server/http/routes.h"

#include <memory>

#include "cli/server/http/handler/client.h"
#include "cli/server/http/handler/cluster.h"
#include "cli/server/http/handler/cluster_scan.h"
#include "cli/server/http/handler/cluster_topology.h"
#include "cli/server/http/handler/diagnosis.h"
#include "cli/server/http/handler/ping.h"
#include "cli/server/http/handler/workflow.h"
#include "cli/server/http/web.h"
#include "pkg/config/config.h"

namespace morla::http {

Router& registerRouter(Router& engine, const webpage::FS& web) {
  using boost::beast::http::verb;
  using Verb = boost::beast::http::verb;

  engine.GET("/ping", "handler.Ping", handler::Ping);
  engine.GET("/api/cluster", "handler.GetCluster", handler::GetCluster);
  engine.Handle({verb::post}, "/api/clusters", "handler.CreateClusterHandler",
                handler::CreateClusterHandler);
  engine.GET("/api/clusters", "handler.ListClustersHandler", handler::ListClustersHandler);
  // ":id" takes exactly one non-empty segment: "/api/clusters/7" matches with id "7", while
  // "/api/clusters/7/scan" has a segment too many.
  engine.GET("/api/clusters/:id", "handler.GetClusterDetailHandler",
             handler::GetClusterDetailHandler);
  engine.Handle({verb::post}, "/api/clusters/:id/scan", "handler.ScanClusterHandler",
                handler::ScanClusterHandler);
  engine.Handle({verb::put}, "/api/clusters/:id", "handler.UpdateClusterHandler",
                handler::UpdateClusterHandler);
  engine.Handle({verb::delete_}, "/api/clusters/:id", "handler.DeleteClusterHandler",
                handler::DeleteClusterHandler);
  engine.GET("/api/clients", "handler.ListConnectedClientsHandler",
             handler::ListConnectedClientsHandler);
  engine.GET("/api/diagnosis", "handler.GetDiagnosis", handler::GetDiagnosis);
  engine.GET("/api/diagnosis/:id/detail", "handler.GetDiagnosisDetail",
             handler::GetDiagnosisDetail);
  // The workflow proxy lives as long as its route.
  auto workflows = std::make_shared<proxy::WorkflowProxy>(
      handler::WorkflowProxyOptionsFrom(config::GlobalConfig()));
  // Streaming, so the session reads only the head and the proxy handles the body itself.
  engine.Handle(
      {Verb::get, Verb::post, Verb::put, Verb::patch, Verb::head, Verb::options, Verb::delete_,
       Verb::connect, Verb::trace},
      "/workflows/*path", "handler.WorkflowProxyHandler",
      [workflows, route = handler::WorkflowProxyRoute(*workflows)](Context& c) { return route(c); },
      RouteKind::kStreaming);

  // The trees live as long as the routes that serve them.
  auto tree = std::make_shared<const webpage::FS>(web);
  auto assets_sub = web.Sub("assets");
  // Without an assets folder an empty tree is served, so the routes exist either way.
  auto assets =
      std::make_shared<const webpage::FS>(assets_sub.err ? webpage::FS() : assets_sub.value);
  // A raw pointer suffices because the router owns this handler, but the router must then stay at
  // this address.
  const Router* router = &engine;
  // "/assets/css/a.css" arrives with filepath "/css/a.css", relative to the assets tree.
  engine.Handle({Verb::get, Verb::head}, "/assets/*filepath", "http.AssetsHandler",
                [assets, router](Context& c) { return AssetsHandler(c, assets.get(), router); });
  engine.GET("/", "http.IndexHandler", [tree](Context& c) { return IndexHandler(c, tree.get()); });
  engine.NoRoute([tree](Context& c) { return NotFoundHandler(c, tree.get()); });
  return engine;
}

}  // namespace morla::http
