#include "cli/server/http/handler/cluster_graph.h"

#include <charconv>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace morla::handler {
namespace {

constexpr std::string_view kEstablished = "ESTABLISHED";
constexpr std::size_t kLabelBytes = 20;

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// "host:port" into a reused buffer.
std::string_view EndpointKey(std::string& buf, std::string_view host, std::uint32_t port) {
  buf.assign(host);
  buf.push_back(':');
  AppendInt(buf, port);
  return buf;
}

// Lets the endpoint map be searched with a string_view, without building a key string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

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

void WriteTopology(json::Writer& w, const std::vector<HostScanResult>& results,
                   const std::vector<std::string>& hosts) {
  std::unordered_set<std::string_view> host_set(hosts.begin(), hosts.end());

  // First pass: combos and nodes, and which node holds each established local port.
  std::string combos, nodes;
  json::Writer cw(combos), nw(nodes);
  cw.BeginArray();
  nw.BeginArray();
  // Node ids per result and process, kept for the second pass.
  std::vector<std::vector<std::string>> node_ids(results.size());
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>
      endpoints;  // "host:port" -> index into ids
  std::vector<const std::string*> endpoint_ids;
  std::string key;
  for (std::size_t r = 0; r < results.size(); ++r) {
    const HostScanResult& res = results[r];
    if (res.Error) continue;
    WriteGroupedObject(cw, "id", res.Host, "label", res.Host);
    if (!res.Processes) continue;
    auto& ids = node_ids[r];
    ids.reserve(res.Processes->size());
    for (const auto& p : *res.Processes) {
      ids.push_back(NodeId(res.Host, p.PID));
      const std::string& id = ids.back();
      nw.BeginObject();
      nw.PlainKey("comboId");
      nw.String(res.Host);
      nw.PlainKey("id");
      nw.String(id);
      nw.PlainKey("label");
      nw.String(NodeLabel(p.Name, p.PID));
      nw.EndObject();
    }
    // The ids vector is complete: pointers into it stay valid from here on.
    for (std::size_t i = 0; i < res.Processes->size(); ++i) {
      const auto& conns = (*res.Processes)[i].Connections;
      if (!conns) continue;
      for (const auto& c : *conns) {
        if (c.Status != kEstablished) continue;
        auto it = endpoints.find(EndpointKey(key, res.Host, c.Laddr.Port));
        if (it != endpoints.end()) {
          endpoint_ids[it->second] = &ids[i];  // the one met last holds the port
        } else {
          endpoints.emplace(key, endpoint_ids.size());
          endpoint_ids.push_back(&ids[i]);
        }
      }
    }
  }
  cw.EndArray();
  nw.EndArray();

  // Second pass: edges, now that every endpoint is known.
  std::string edges;
  json::Writer ew(edges);
  ew.BeginArray();
  for (std::size_t r = 0; r < results.size(); ++r) {
    const HostScanResult& res = results[r];
    if (res.Error || !res.Processes) continue;
    for (std::size_t i = 0; i < res.Processes->size(); ++i) {
      const auto& conns = (*res.Processes)[i].Connections;
      if (!conns) continue;
      const std::string& source = node_ids[r][i];
      for (const auto& c : *conns) {
        if (c.Status != kEstablished || c.Raddr.IP.empty() || !host_set.count(c.Raddr.IP)) {
          continue;
        }
        auto it = endpoints.find(EndpointKey(key, c.Raddr.IP, c.Raddr.Port));
        const std::string_view target = it != endpoints.end()
                                            ? std::string_view(*endpoint_ids[it->second])
                                            : std::string_view(c.Raddr.IP);
        WriteGroupedObject(ew, "source", source, "target", target);
      }
    }
  }
  ew.EndArray();

  w.BeginObject();
  w.PlainKey("combos");
  w.Raw(combos);
  w.PlainKey("edges");
  w.Raw(edges);
  w.PlainKey("nodes");
  w.Raw(nodes);
  w.EndObject();
}

}  // namespace morla::handler
