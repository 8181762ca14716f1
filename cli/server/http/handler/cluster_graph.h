#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/scan.h"

namespace morla::handler {

// What one host's scan delivered: its processes, or why it has none.
struct HostScanResult {
  std::string Host;  // exactly as listed in the cluster
  std::optional<std::vector<protocol::ProcessInfo>> Processes;
  morla::Error Error;
};

// "%s_%d": the node id of a process on a host.
std::string NodeId(std::string_view host, std::int32_t pid);
// "%s (%d)", the name cut to its first 20 bytes followed by "..." when longer.
std::string NodeLabel(std::string_view name, std::int32_t pid);

// Writes {"combos":[...],"edges":[...],"nodes":[...]} for the results in the
// order they were delivered. One combo per scanned host, one node per process,
// one edge per ESTABLISHED socket whose remote IP is a listed host: towards the
// process that holds the far end when it is known, else towards the bare IP.
// Nothing is deduplicated or sorted.
void WriteTopology(json::Writer& w, const std::vector<HostScanResult>& results,
                   const std::vector<std::string>& hosts);

}  // namespace morla::handler
