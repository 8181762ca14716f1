/*
 * Fills a router with the server's HTTP routes, then wraps what was registered. Most entries pair
 * a method and path with a small lambda that passes the request context to a member of one API
 * object, so request logic stays in those objects. Routes whose object is an optional pointer are
 * added only when it is set. Static pages come from shared copies of the web tree held by the
 * lambdas. The order matters at the end: the not-found handler has to be set before it is read
 * back and guarded, and the wrapping step follows the last registration.
 */
#include "cli/server/app/routes.h"

#include <memory>
#include <utility>

#include "cli/server/http/handler/ping.h"
#include "cli/server/http/handler/workflow.h"
#include "cli/server/http/web.h"

namespace morla::app {

using http::Context;
using http::RouteKind;

http::Router& RegisterRoutes(http::Router& engine, const webpage::FS& web, const Apis& apis) {
  using boost::beast::http::verb;
  using Verb = boost::beast::http::verb;
  // Each route calls its API object's member coroutine; the lambdas themselves are
  // plain functions returning that coroutine.
  const handler::ClusterApi* clusters = &apis.clusters;
  // The lambdas below copy these pointers, not `apis` itself, so the Apis struct may go away after
  // the call while the objects it refers to may not.
  const handler::ClusterScanApi* scans = &apis.scans;
  const handler::TopologyApi* topology = &apis.topology;
  const handler::AgentApi* clients = &apis.clients;
  const handler::DiagnosisApi* diagnosis = &apis.diagnosis;

  engine.GET("/ping", "handler.Ping", handler::Ping);
  // The pointer declared in the condition is captured by value, so the handlers keep a usable copy
  // after this block ends.
  if (const handler::AuthApi* auth = apis.auth) {
    engine.Handle({verb::post}, "/api/login", "handler.Login",
                  [auth](Context& c) { return auth->Login(c); });
    engine.Handle({verb::post}, "/api/logout", "handler.Logout",
                  [auth](Context& c) { return auth->Logout(c); });
    engine.GET("/api/session", "handler.Session", [auth](Context& c) { return auth->Session(c); });
  }
  engine.GET("/api/cluster", "handler.GetCluster",
             [topology](Context& c) { return topology->Get(c); });
  engine.Handle({verb::post}, "/api/clusters", "handler.CreateClusterHandler",
                [clusters](Context& c) { return clusters->Create(c); });
  engine.GET("/api/clusters", "handler.ListClustersHandler",
             [clusters](Context& c) { return clusters->List(c); });
  engine.GET("/api/clusters/:id", "handler.GetClusterDetailHandler",
             [clusters](Context& c) { return clusters->Detail(c); });
  engine.Handle({verb::post}, "/api/clusters/:id/scan", "handler.ScanClusterHandler",
                [scans](Context& c) { return scans->Scan(c); });
  engine.Handle({verb::put}, "/api/clusters/:id", "handler.UpdateClusterHandler",
                [clusters](Context& c) { return clusters->Update(c); });
  engine.Handle({verb::delete_}, "/api/clusters/:id", "handler.DeleteClusterHandler",
                [clusters](Context& c) { return clusters->Delete(c); });
  engine.GET("/api/clients", "handler.ListConnectedClientsHandler",
             [clients](Context& c) { return clients->ListConnected(c); });
  engine.GET("/api/agents", "handler.ListAgents",
             [clients](Context& c) { return clients->List(c); });
  engine.GET("/api/diagnosis", "handler.GetDiagnosis",
             [diagnosis](Context& c) { return diagnosis->List(c); });
  engine.GET("/api/diagnosis/:id/detail", "handler.GetDiagnosisDetail",
             [diagnosis](Context& c) { return diagnosis->Detail(c); });
  if (const handler::MetricsApi* metrics = apis.metrics) {
    engine.GET("/metrics", "handler.Metrics", [metrics](Context& c) { return metrics->Page(c); });
  }
  if (const handler::ReadyApi* ready = apis.ready) {
    engine.GET("/ready", "handler.Ready", [ready](Context& c) { return ready->Check(c); });
  }
  engine.Handle({Verb::get, Verb::post, Verb::put, Verb::patch, Verb::head, Verb::options,
                 Verb::delete_, Verb::connect, Verb::trace},
                "/workflows/*path", "handler.WorkflowProxyHandler",
                handler::WorkflowProxyRoute(apis.workflows), RouteKind::kStreaming);

  // The trees live as long as the routes that serve them.
  auto tree = std::make_shared<const webpage::FS>(web);
  // If the assets folder can't be opened, an empty tree takes its place: the assets routes are
  // still registered and start-up goes on.
  auto assets_sub = web.Sub("assets");
  auto assets =
      std::make_shared<const webpage::FS>(assets_sub.err ? webpage::FS() : assets_sub.value);
  // The assets handler keeps the router's address, so the engine must stay where it is, neither
  // moved nor destroyed, while its routes are in use.
  const http::Router* router = &engine;
  engine.Handle(
      {Verb::get, Verb::head}, "/assets/*filepath", "http.AssetsHandler",
      [assets, router](Context& c) { return http::AssetsHandler(c, assets.get(), router); });
  engine.GET("/", "http.IndexHandler",
             [tree](Context& c) { return http::IndexHandler(c, tree.get()); });
  engine.NoRoute([tree](Context& c) { return http::NotFoundHandler(c, tree.get()); });

  // Authentication in front of every handler, the audit record around it.
  if (const http::Gate* gate = apis.gate) {
    // Guard is applied first and Audited around its result, so a request the gate refuses still
    // passes through the audit layer. Swapping the two would lose the record of refusals.
    engine.WrapRoutes([gate](http::Handler h) { return http::Audited(gate->Guard(std::move(h))); });
    // The not-found handler is wrapped on its own, with the gate but without Audited. This reads
    // back the handler set just above, so it can't move ahead of that call.
    engine.NoRoute(gate->Guard(engine.NoRouteHandler()));
  } else {
    engine.WrapRoutes([](http::Handler h) { return http::Audited(std::move(h)); });
  }
  return engine;
}

}  // namespace morla::app
