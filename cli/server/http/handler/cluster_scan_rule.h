#pragma once

#include "cli/server/model/cluster.h"
#include "pkg/protocol/scan.h"

namespace morla::handler {

// The rule sent with process.scan, copied field by field from a cluster's rule: its PIDs,
// and its process entries in order. Empty lists stay empty, so they are left out of the
// request.
protocol::ScanRule ToScanRule(const model::Rule& rule);

}  // namespace morla::handler
