#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/server/service/agents/registry.h"
#include "cli/server/service/topology/graph.h"
#include "pkg/json/writer.h"
#include "pkg/metrics/metrics.h"
#include "pkg/protocol/scan.h"

namespace morla::topology {

// The graph of one cluster: each host's part, in the order the scans finished.
struct Graph {
  std::vector<HostGraphPart> Parts;
  std::shared_ptr<const HostIndex> Hosts;

  // Room for the written graph, so that 16 MB of it is not copied again and again as
  // it grows.
  std::size_t WrittenSize() const;
  // {"combos":[...],"edges":[...],"nodes":[...]}, as WriteTopology writes it.
  void Write(json::Writer& w) const;
};

// Builds the process graph of a cluster from the scans of its agents. Safe for
// concurrent use; it keeps no state between builds.
class Builder {
 public:
  // `metrics`, when given, times each build that completes and counts its hosts.
  explicit Builder(const agents::Registry& agents,
                   const metrics::HostTaskMetrics* metrics = nullptr)
      : agents_(agents), metrics_(metrics) {}

  // Scans every host entry at once (an entry listed twice is scanned twice), each on a
  // strand of its own beside the caller, turning each answer into its part of the graph
  // as soon as it is in. A host whose scan fails gets a part that says so. Nullopt when
  // the awaiting operation is cancelled (its client went away): the scans still waiting
  // are abandoned.
  boost::asio::awaitable<std::optional<Graph>> Build(std::vector<std::string> hosts,
                                                     protocol::ScanRule rule) const;

 private:
  const agents::Registry& agents_;
  const metrics::HostTaskMetrics* metrics_;
};

}  // namespace morla::topology
