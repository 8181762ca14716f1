#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/scan.h"

namespace morla::topology {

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

// The cluster's listed hosts by number, in list order; an entry listed twice
// keeps the number of its first place.
class HostIndex {
 public:
  explicit HostIndex(const std::vector<std::string>& hosts);
  HostIndex(const HostIndex&) = delete;
  HostIndex& operator=(const HostIndex&) = delete;

  std::optional<std::uint32_t> Find(std::string_view host) const;
  std::size_t Size() const { return names_.size(); }
  const std::string& Name(std::uint32_t number) const { return names_[number]; }
  // The name as a JSON string, quotes included.
  const std::string& QuotedName(std::uint32_t number) const { return quoted_[number]; }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> quoted_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;  // views into names_
};

// One host's share of the graph, made as soon as its scan is in, so that the
// scan's records can go and the final join has little left to do: node ids are
// already JSON strings, and the endpoints are a sorted table the join searches.
struct HostGraphPart {
  struct Endpoint {
    std::uint32_t port;
    std::uint32_t node;  // a process's number, in scan order
  };
  struct Link {
    std::uint32_t node;         // the source
    std::uint32_t remote_host;  // a listed host's number
    std::uint32_t port;
  };

  std::string Host;
  bool Failed = false;  // no combo and no nodes
  std::string Nodes;    // its node objects, comma-separated
  // The node ids as JSON strings, back to back: the id of process i ends at IdEnds[i].
  std::string Ids;
  std::vector<std::uint32_t> IdEnds;
  // Local ports of ESTABLISHED sockets, sorted by port, one entry per port: the
  // process met last with it. Empty unless the host is listed.
  std::vector<Endpoint> Endpoints;
  std::vector<Link> Links;  // ESTABLISHED sockets towards listed hosts, in order
  std::string WriteError;   // why the node objects could not be written

  std::string_view QuotedId(std::uint32_t node) const;
  // The process that holds `port`, if any.
  std::optional<std::uint32_t> NodeAt(std::uint32_t port) const;
};

HostGraphPart BuildHostPart(const HostScanResult& result, const HostIndex& hosts);

// Writes {"combos":[...],"edges":[...],"nodes":[...]} for the parts in the
// order they were delivered. One combo per scanned host, one node per process,
// one edge per ESTABLISHED socket whose remote IP is a listed host: towards the
// process that holds the far end when it is known (the one met last when
// several hold it), else towards the bare IP. Nothing is deduplicated or sorted.
void WriteTopology(json::Writer& w, const std::vector<HostGraphPart>& parts,
                   const HostIndex& hosts);

// The same from whole scan results.
void WriteTopology(json::Writer& w, const std::vector<HostScanResult>& results,
                   const std::vector<std::string>& hosts);

}  // namespace morla::topology
