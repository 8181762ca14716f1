/*
 * Turns each host's scan into a self-contained part of the graph and joins the parts into one JSON
 * object of combos, edges and nodes. BuildHostPart writes a host's nodes as JSON at once, and
 * keeps its links as numbers and ports, because the process at the far end may be in a part not
 * yet built. WriteTopology therefore needs the complete set of parts, built against the same
 * HostIndex it is given, before it can resolve links to node ids.
 */
#include "cli/server/service/topology/graph.h"

#include <algorithm>
#include <charconv>

namespace morla::topology {
namespace {

constexpr std::string_view kEstablished = "ESTABLISHED";
constexpr std::size_t kLabelBytes = 20;

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer always
// suffices and the error code can be ignored.
void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void WriteGroupedObject(json::Writer& w, std::string_view k1, std::string_view v1,
                        std::string_view k2, std::string_view v2) {
  w.BeginObject();
  w.PlainKey(k1);
  w.String(v1);
  w.PlainKey(k2);
  w.String(v2);
  w.EndObject();
}

}  // namespace

// Host "web1" and pid 42 give "web1_42". The 12 bytes reserved beyond the host hold the underscore
// and the 11 characters of the longest pid, -2147483648.
std::string NodeId(std::string_view host, std::int32_t pid) {
  std::string id;
  id.reserve(host.size() + 12);
  id.append(host);
  id.push_back('_');
  AppendInt(id, pid);
  return id;
}

std::string NodeLabel(std::string_view name, std::int32_t pid) {
  std::string label;
  // A name of 20 bytes stays whole; one of 21 keeps its first 20 and gets "...".
  if (name.size() > kLabelBytes) {
    label.append(name.substr(0, kLabelBytes));
    label.append("...");
  } else {
    label.append(name);
  }
  label.append(" (");
  AppendInt(label, pid);
  label.push_back(')');
  return label;
}

HostIndex::HostIndex(const std::vector<std::string>& hosts) : names_(hosts) {
  numbers_.reserve(names_.size());
  quoted_.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // A host listed twice keeps the number of its first place, while quoted_ still gets an entry
    // per place, so a number indexes both lists.
    numbers_.emplace(names_[i], static_cast<std::uint32_t>(i));
    json::AppendQuoted(quoted_.emplace_back(), names_[i]);
  }
}

std::optional<std::uint32_t> HostIndex::Find(std::string_view host) const {
  auto it = numbers_.find(host);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// Ids holds the quoted ids back to back and IdEnds where each one ends. With "web1_42" and
// "web1_7", quotes included, the ends are 9 and 17, so node 1 is the 8 bytes from 9.
std::string_view HostGraphPart::QuotedId(std::uint32_t node) const {
  const std::uint32_t begin = node == 0 ? 0 : IdEnds[node - 1];
  return std::string_view(Ids).substr(begin, IdEnds[node] - begin);
}

// The binary search relies on Endpoints being sorted by port with one entry per port, as
// BuildHostPart leaves it.
std::optional<std::uint32_t> HostGraphPart::NodeAt(std::uint32_t port) const {
  auto it = std::lower_bound(Endpoints.begin(), Endpoints.end(), port,
                             [](const Endpoint& e, std::uint32_t p) { return e.port < p; });
  if (it == Endpoints.end() || it->port != port) return std::nullopt;
  return it->node;
}

HostGraphPart BuildHostPart(const HostScanResult& result, const HostIndex& hosts) {
  HostGraphPart part;
  part.Host = result.Host;
  part.Failed = static_cast<bool>(result.Error);
  // A scan without a process list is not a failure: its part has no nodes, but the host still gets
  // its combo.
  if (part.Failed || !result.Processes) return part;
  const auto& processes = *result.Processes;
  const std::optional<std::uint32_t> local = hosts.Find(result.Host);

  std::string quoted_host;
  json::AppendQuoted(quoted_host, result.Host);
  std::vector<HostGraphPart::Endpoint> met;
  json::Writer nw(part.Nodes);
  nw.BeginArray();
  part.IdEnds.reserve(processes.size());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const auto& p = processes[i];
    const std::size_t id_begin = part.Ids.size();
    json::AppendQuoted(part.Ids, NodeId(result.Host, p.PID));
    part.IdEnds.push_back(static_cast<std::uint32_t>(part.Ids.size()));
    nw.BeginObject();
    nw.PlainKey("comboId");
    nw.Raw(quoted_host);
    nw.PlainKey("id");
    nw.Raw(std::string_view(part.Ids).substr(id_begin));
    nw.PlainKey("label");
    nw.String(NodeLabel(p.Name, p.PID));
    nw.EndObject();
    // Skipped only after the node and its id are written: a node's number is its place in the
    // process list, so every process needs an entry in IdEnds.
    if (!p.Connections) continue;
    const auto node = static_cast<std::uint32_t>(i);
    for (const auto& c : *p.Connections) {
      if (c.Status != kEstablished) continue;
      // Only a listed host's endpoints can be the far end of an edge.
      if (local) met.push_back({c.Laddr.Port, node});
      if (c.Raddr.IP.empty()) continue;
      // A remote address becomes a link only if it equals a listed host entry. Each side that
      // reports a connection adds its own link, so one connection can give two edges.
      if (auto remote = hosts.Find(c.Raddr.IP)) part.Links.push_back({node, *remote, c.Raddr.Port});
    }
  }
  nw.EndArray();
  // Kept in the part, since the final writer does not exist here; WriteTopology passes it on.
  if (!nw.Ok()) part.WriteError = nw.ErrorText();
  // The objects without their brackets: the join writes them into one array.
  part.Nodes.pop_back();
  // An empty array becomes an empty string, which WriteTopology skips.
  part.Nodes.erase(0, 1);

  // One endpoint per port, the one met last: a stable sort keeps the order met
  // within a port, and the last of each run stays.
  std::stable_sort(met.begin(), met.end(),
                   [](const auto& a, const auto& b) { return a.port < b.port; });
  part.Endpoints.reserve(met.size());
  for (std::size_t i = 0; i < met.size(); ++i) {
    // Ports 80, 22, 80 met on nodes 0, 1, 2 sort to 22:1, 80:0, 80:2, and 22:1 and 80:2 stay.
    if (i + 1 < met.size() && met[i + 1].port == met[i].port) continue;
    part.Endpoints.push_back(met[i]);
  }
  return part;
}

namespace {

// The far end of every link, in the order the links are written: the process that
// holds its port in the latest part delivered for its remote host, else the bare
// host. The links are resolved host by host, so that each host's endpoint table is
// searched while it is in cache: taken in the order written, every link would land
// on another host's table.
std::vector<std::string_view> ResolveTargets(const std::vector<HostGraphPart>& parts,
                                             const HostIndex& hosts) {
  std::vector<std::vector<std::uint32_t>> holders(hosts.Size());
  std::vector<std::uint32_t> first(hosts.Size() + 1, 0);  // links per remote host, then offsets
  std::size_t link_count = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const HostGraphPart& part = parts[i];
    if (!part.Endpoints.empty()) {
      // Find has a value here: BuildHostPart records endpoints only for a listed host. A host
      // scanned twice has two holders, in delivery order.
      holders[*hosts.Find(part.Host)].push_back(static_cast<std::uint32_t>(i));
    }
    for (const auto& link : part.Links) ++first[link.remote_host + 1];
    link_count += part.Links.size();
  }
  // Counts of 2, 0 and 3 links turn first into 0, 2, 2, 5: the queries of host h lie from first[h]
  // up to, not including, first[h + 1].
  for (std::size_t h = 0; h < hosts.Size(); ++h) first[h + 1] += first[h];
  struct Query {
    std::uint32_t port;
    std::uint32_t link;  // its place among all links, in the order written
  };
  std::vector<Query> queries(link_count);
  {
    // A copy to advance while filling, since first is still needed below as the bounds of each
    // host's range.
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    std::uint32_t n = 0;
    for (const HostGraphPart& part : parts) {
      for (const auto& link : part.Links) queries[next[link.remote_host]++] = {link.port, n++};
    }
  }
  std::vector<std::string_view> targets(link_count);
  for (std::uint32_t h = 0; h < hosts.Size(); ++h) {
    const auto& list = holders[h];
    for (std::uint32_t q = first[h]; q < first[h + 1]; ++q) {
      std::string_view target = hosts.QuotedName(h);
      // Newest part first; an older part is asked only when the newer ones have no process on that
      // port.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const HostGraphPart& holder = parts[*it];
        if (auto node = holder.NodeAt(queries[q].port)) {
          target = holder.QuotedId(*node);
          break;
        }
      }
      targets[queries[q].link] = target;
    }
  }
  // The views point into the parts' Ids and the index's quoted names, so both must stay unchanged
  // until the edges are written.
  return targets;
}

}  // namespace

void WriteTopology(json::Writer& w, const std::vector<HostGraphPart>& parts,
                   const HostIndex& hosts) {
  const std::vector<std::string_view> targets = ResolveTargets(parts, hosts);

  w.BeginObject();
  w.PlainKey("combos");
  w.BeginArray();
  for (const HostGraphPart& part : parts) {
    if (!part.Failed) WriteGroupedObject(w, "id", part.Host, "label", part.Host);
  }
  w.EndArray();
  w.PlainKey("edges");
  w.BeginArray();
  // Counts links over the same two nested loops as ResolveTargets; a link skipped or reordered
  // here would shift every later target.
  std::size_t n = 0;
  for (const HostGraphPart& part : parts) {
    for (const auto& link : part.Links) {
      w.BeginObject();
      w.PlainKey("source");
      w.Raw(part.QuotedId(link.node));
      w.PlainKey("target");
      // Already quoted, whether a node id or a bare host, hence Raw.
      w.Raw(targets[n++]);
      w.EndObject();
    }
  }
  w.EndArray();
  w.PlainKey("nodes");
  w.BeginArray();
  for (const HostGraphPart& part : parts) {
    if (!part.WriteError.empty()) w.Fail(part.WriteError);
    // One Raw call carries all of a part's objects, already separated by commas.
    if (!part.Nodes.empty()) w.Raw(part.Nodes);
  }
  w.EndArray();
  w.EndObject();
}

// Builds the parts one after another in the order of results, so for a host with several results
// the last one that holds a port wins.
void WriteTopology(json::Writer& w, const std::vector<HostScanResult>& results,
                   const std::vector<std::string>& hosts) {
  HostIndex index(hosts);
  std::vector<HostGraphPart> parts;
  parts.reserve(results.size());
  for (const HostScanResult& r : results) parts.push_back(BuildHostPart(r, index));
  WriteTopology(w, parts, index);
}

}  // namespace morla::topology
