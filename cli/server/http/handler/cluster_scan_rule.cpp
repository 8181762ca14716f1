/*
 * Converts the stored form of a scan rule into the protocol's form.
 */
#include "cli/server/http/handler/cluster_scan_rule.h"

namespace morla::handler {

protocol::ScanRule ToScanRule(const model::Rule& rule) {
  protocol::ScanRule out;
  out.PIDs = rule.PIDs;
  out.Processes.reserve(rule.Processes.size());
  for (const model::ProcessRule& p : rule.Processes) {
    // Filled by position: process name first, then argument keyword.
    out.Processes.push_back(protocol::ProcessRule{p.ProcessName, p.ArgKeyword});
  }
  return out;
}

}  // namespace morla::handler
