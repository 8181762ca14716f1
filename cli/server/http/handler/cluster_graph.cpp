/*
 * Turns per-host scan results into one topology JSON object in two steps. BuildHostPart works on a
 * single host: it writes the nodes as text and records ESTABLISHED sockets as numbers, local ports
 * as endpoints and connections to listed hosts as links. WriteTopology then joins the parts,
 * because a link can be resolved to the process at its far end only once the endpoints of all
 * parts are collected. Both steps need the same HostIndex, since the host number in a link is a
 * position in its list.
 */
#include "cli/server/http/handler/cluster_graph.h"

#include <charconv>
#include <unordered_map>

namespace morla::handler {
namespace {

constexpr std::string_view kEstablished = "ESTABLISHED";
constexpr std::size_t kLabelBytes = 20;

// The widest value, -9223372036854775808, takes 20 characters, so the buffer holds any input and
// the error code can be ignored.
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

std::string NodeId(std::string_view host, std::int32_t pid) {
  std::string id;
  // Room for the underscore and the widest pid, -2147483648 with its 11 characters.
  id.reserve(host.size() + 12);
  id.append(host);
  id.push_back('_');
  AppendInt(id, pid);
  return id;
}

std::string NodeLabel(std::string_view name, std::int32_t pid) {
  std::string label;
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
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // For a host listed twice, emplace keeps the first position, so both entries share one number.
    numbers_.emplace(names_[i], static_cast<std::uint32_t>(i));
  }
}

std::optional<std::uint32_t> HostIndex::Find(std::string_view host) const {
  auto it = numbers_.find(host);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

HostGraphPart BuildHostPart(const HostScanResult& result, const HostIndex& hosts) {
  HostGraphPart part;
  part.Host = result.Host;
  part.Failed = static_cast<bool>(result.Error);
  // A result with neither an error nor a process list also stops here, but it still gets a combo,
  // which only Failed suppresses.
  if (part.Failed || !result.Processes) return part;
  const auto& processes = *result.Processes;
  const std::optional<std::uint32_t> local = hosts.Find(result.Host);

  json::Writer nw(part.Nodes);
  nw.BeginArray();
  part.NodeIds.reserve(processes.size());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const auto& p = processes[i];
    // Ids are kept in process order, so the index of a process is also the node number stored in
    // endpoints and links.
    part.NodeIds.push_back(NodeId(result.Host, p.PID));
    nw.BeginObject();
    nw.PlainKey("comboId");
    nw.String(result.Host);
    nw.PlainKey("id");
    nw.String(part.NodeIds.back());
    nw.PlainKey("label");
    nw.String(NodeLabel(p.Name, p.PID));
    nw.EndObject();
    if (!p.Connections) continue;
    const auto node = static_cast<std::uint32_t>(i);
    for (const auto& c : *p.Connections) {
      if (c.Status != kEstablished) continue;
      // Only a listed host's endpoints can be the far end of an edge.
      if (local) part.Endpoints.push_back({c.Laddr.Port, node});
      // Tested after the endpoint is recorded: a socket without a remote IP gives no link, yet its
      // local port can still be the target of one.
      if (c.Raddr.IP.empty()) continue;
      if (auto remote = hosts.Find(c.Raddr.IP)) part.Links.push_back({node, *remote, c.Raddr.Port});
    }
  }
  nw.EndArray();
  if (!nw.Ok()) part.WriteError = nw.ErrorText();
  // The objects without their brackets: the join writes them into one array.
  part.Nodes.pop_back();
  // A host without processes has written only "[]", which leaves an empty string that the join
  // skips.
  part.Nodes.erase(0, 1);
  return part;
}

void WriteTopology(json::Writer& w, const std::vector<HostGraphPart>& parts,
                   const HostIndex& hosts) {
  // Host number in the upper 32 bits, port in the lower: host 2 and port 80 give 8589934672.
  auto endpoint = [](std::uint64_t host, std::uint32_t port) { return host << 32 | port; };
  std::size_t endpoint_count = 0;
  for (const HostGraphPart& part : parts) endpoint_count += part.Endpoints.size();
  // Which node holds each endpoint of a listed host: the one met last.
  std::unordered_map<std::uint64_t, const std::string*> endpoints;
  endpoints.reserve(endpoint_count);
  for (const HostGraphPart& part : parts) {
    if (part.Endpoints.empty()) continue;
    // Endpoints are recorded only for a host the index knows, so with the same index this lookup
    // has a value.
    const std::uint32_t local = *hosts.Find(part.Host);
    for (const auto& e : part.Endpoints) {
      endpoints.insert_or_assign(endpoint(local, e.port), &part.NodeIds[e.node]);
    }
  }

  w.BeginObject();
  w.PlainKey("combos");
  w.BeginArray();
  for (const HostGraphPart& part : parts) {
    if (!part.Failed) WriteGroupedObject(w, "id", part.Host, "label", part.Host);
  }
  w.EndArray();
  w.PlainKey("edges");
  w.BeginArray();
  for (const HostGraphPart& part : parts) {
    for (const auto& link : part.Links) {
      // If pid 7 on host a is connected to port 5432 of host b, where pid 9 holds that port, the
      // edge runs from "a_7" to "b_9"; if b's scan failed, the target is just "b".
      auto it = endpoints.find(endpoint(link.remote_host, link.port));
      const std::string& target =
          it != endpoints.end() ? *it->second : hosts.Name(link.remote_host);
      WriteGroupedObject(w, "source", part.NodeIds[link.node], "target", target);
    }
  }
  w.EndArray();
  w.PlainKey("nodes");
  w.BeginArray();
  for (const HostGraphPart& part : parts) {
    // Hands a failure met while building the part to the final writer, whose state the caller
    // checks.
    if (!part.WriteError.empty()) w.Fail(part.WriteError);
    if (!part.Nodes.empty()) w.Raw(part.Nodes);
  }
  w.EndArray();
  w.EndObject();
}

void WriteTopology(json::Writer& w, const std::vector<HostScanResult>& results,
                   const std::vector<std::string>& hosts) {
  HostIndex index(hosts);
  std::vector<HostGraphPart> parts;
  parts.reserve(results.size());
  for (const HostScanResult& r : results) parts.push_back(BuildHostPart(r, index));
  WriteTopology(w, parts, index);
}

}  // namespace morla::handler
