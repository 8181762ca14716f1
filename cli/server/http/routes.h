#pragma once

#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"

namespace morla::http {

// Registers the route table on the engine and sets the not-found handling:
//
//   GET    /ping                       handler.Ping
//   GET    /api/cluster                handler.GetCluster
//   POST   /api/clusters               handler.CreateClusterHandler
//   GET    /api/clusters               handler.ListClustersHandler
//   GET    /api/clusters/:id           handler.GetClusterDetailHandler
//   POST   /api/clusters/:id/scan      handler.ScanClusterHandler
//   PUT    /api/clusters/:id           handler.UpdateClusterHandler
//   DELETE /api/clusters/:id           handler.DeleteClusterHandler
//   GET    /api/clients                handler.ListConnectedClientsHandler
//   GET    /api/diagnosis              handler.GetDiagnosis
//   GET    /api/diagnosis/:id/detail   handler.GetDiagnosisDetail
//   (9 methods) /workflows/*path       handler.WorkflowProxyHandler (streaming)
//   GET, HEAD /assets/*filepath        files of the web tree's assets folder
//   GET    /                           the index page
//
// The index route and the not-found rule serve from `web`, the assets routes
// from its "assets" folder.
Router& registerRouter(Router& engine, const webpage::FS& web);

}  // namespace morla::http
