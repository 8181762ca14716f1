#pragma once

#include "cli/server/http/gate.h"
#include "cli/server/http/handler/agents.h"
#include "cli/server/http/handler/auth.h"
#include "cli/server/http/handler/cluster.h"
#include "cli/server/http/handler/cluster_scan.h"
#include "cli/server/http/handler/cluster_topology.h"
#include "cli/server/http/handler/diagnosis.h"
#include "cli/server/http/handler/metrics.h"
#include "cli/server/http/router.h"
#include "cli/server/proxy/workflow_proxy.h"
#include "cli/server/webpage/webpage.h"

namespace morla::app {

// The API objects the route table is bound to; each outlives the routes.
struct Apis {
  const handler::ClusterApi& clusters;
  const handler::ClusterScanApi& scans;
  const handler::TopologyApi& topology;
  const handler::AgentApi& clients;
  const handler::DiagnosisApi& diagnosis;
  proxy::WorkflowProxy& workflows;
  // GET /metrics and GET /ready; left out when null.
  const handler::MetricsApi* metrics = nullptr;
  const handler::ReadyApi* ready = nullptr;
  // POST /api/login, POST /api/logout, GET /api/session; left out when null.
  const handler::AuthApi* auth = nullptr;
  // With authentication on, every handler sits behind it (null: none).
  const http::Gate* gate = nullptr;
};

// Registers the route table on the engine, its handlers bound to `apis`, and
// sets the not-found handling (the names are those the route list shows):
//
//   GET    /ping                       handler.Ping
//   POST   /api/login                  handler.Login (with apis.auth)
//   POST   /api/logout                 handler.Logout (with apis.auth)
//   GET    /api/session                handler.Session (with apis.auth)
//   GET    /api/cluster                handler.GetCluster
//   POST   /api/clusters               handler.CreateClusterHandler
//   GET    /api/clusters               handler.ListClustersHandler
//   GET    /api/clusters/:id           handler.GetClusterDetailHandler
//   POST   /api/clusters/:id/scan      handler.ScanClusterHandler
//   PUT    /api/clusters/:id           handler.UpdateClusterHandler
//   DELETE /api/clusters/:id           handler.DeleteClusterHandler
//   GET    /api/clients                handler.ListConnectedClientsHandler
//   GET    /api/agents                 handler.ListAgents
//   GET    /api/diagnosis              handler.GetDiagnosis
//   GET    /api/diagnosis/:id/detail   handler.GetDiagnosisDetail
//   GET    /metrics                    handler.Metrics (with apis.metrics)
//   GET    /ready                      handler.Ready (with apis.ready)
//   (9 methods) /workflows/*path       handler.WorkflowProxyHandler (streaming)
//   GET, HEAD /assets/*filepath        files of the web tree's assets folder
//   GET    /                           the index page
//
// The index route and the not-found rule serve from `web`, the assets routes
// from its "assets" folder.
//
// Every route's handler then sits behind apis.gate (when given and enabled; the
// not-found handler too), and every request of a route that may change state
// (any method but GET and HEAD) gets its audit record (http::Audited), the
// gate's refusals included.
http::Router& RegisterRoutes(http::Router& engine, const webpage::FS& web, const Apis& apis);

}  // namespace morla::app
