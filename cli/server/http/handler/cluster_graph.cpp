#include "cli/server/http/handler/cluster_graph.h"

#include <charconv>
#include <unordered_map>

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
  // Every listed host gets a number: an endpoint is then (host number, port) in one
  // 64-bit key, which is far cheaper to hash and store than "host:port" text.
  std::unordered_map<std::string_view, std::uint64_t> host_ids;
  host_ids.reserve(hosts.size());
  for (const std::string& h : hosts) host_ids.emplace(h, host_ids.size());
  const std::uint64_t listed = host_ids.size();  // numbers from here on are not listed hosts
  auto host_id = [&host_ids](std::string_view host) {
    return host_ids.emplace(host, host_ids.size()).first->second;
  };
  auto endpoint = [](std::uint64_t host, std::uint32_t port) { return host << 32 | port; };

  std::size_t established = 0;
  for (const HostScanResult& res : results) {
    if (res.Error || !res.Processes) continue;
    for (const auto& p : *res.Processes) {
      if (!p.Connections) continue;
      for (const auto& c : *p.Connections) established += c.Status == kEstablished;
    }
  }

  // First pass: combos and nodes, and which node holds each established local port.
  std::string combos, nodes;
  json::Writer cw(combos), nw(nodes);
  cw.BeginArray();
  nw.BeginArray();
  // Node ids per result and process, kept for the second pass.
  std::vector<std::vector<std::string>> node_ids(results.size());
  std::unordered_map<std::uint64_t, const std::string*> endpoints;  // -> id of the holder
  endpoints.reserve(established);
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
    const std::uint64_t local_host = host_id(res.Host);
    for (std::size_t i = 0; i < res.Processes->size(); ++i) {
      const auto& conns = (*res.Processes)[i].Connections;
      if (!conns) continue;
      for (const auto& c : *conns) {
        if (c.Status != kEstablished) continue;
        // The one met last holds the port.
        endpoints.insert_or_assign(endpoint(local_host, c.Laddr.Port), &ids[i]);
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
        if (c.Status != kEstablished || c.Raddr.IP.empty()) continue;
        auto remote_host = host_ids.find(c.Raddr.IP);
        if (remote_host == host_ids.end() || remote_host->second >= listed) continue;
        auto it = endpoints.find(endpoint(remote_host->second, c.Raddr.Port));
        const std::string_view target =
            it != endpoints.end() ? std::string_view(*it->second) : std::string_view(c.Raddr.IP);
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
