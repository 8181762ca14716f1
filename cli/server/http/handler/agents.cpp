/*
 * Answers two read-only queries about connected agents as JSON. ListConnected returns host names,
 * from every live server when there are others, while List describes each agent in this server's
 * own registry. List builds its text with json::Writer and hands it to WriteJSON together with any
 * writer error.
 */
#include "cli/server/http/handler/agents.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/server/http/handler/common.h"
#include "pkg/json/writer.h"

namespace morla::handler {

boost::asio::awaitable<void> AgentApi::ListConnected(http::Context& c) const {
  // No agent connected: no list at all, answered as null rather than []. With other
  // servers, the agents of every live one.
  std::optional<std::vector<std::string>> hosts;
  if (agents_.HasElsewhere()) {
    hosts = co_await agents_.ListEverywhere();
  } else {
    hosts = agents_.GetConnectedHosts();
  }
  Response(c, hosts);
}

boost::asio::awaitable<void> AgentApi::List(http::Context& c) const {
  // The shared pointers keep each agent object alive while it is written, even if the registry
  // drops it meanwhile.
  std::vector<std::shared_ptr<agents::Agent>> list = agents_.List();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  for (const std::shared_ptr<agents::Agent>& agent : list) {
    // Taken once per agent, so that the heartbeat and load fields below come from the same status.
    const agents::AgentStatus status = agent->Status();
    const protocol::OSInfoResponse info = status.os_info.value_or(protocol::OSInfoResponse{});
    // A key without a host part yields nothing; the full ID then stands in as the host.
    std::optional<std::string_view> host = agents::HostOfKey(agent->ID);
    w.BeginObject();
    w.PlainKey("address");
    w.String(agent->ID);
    w.PlainKey("host");
    w.String(host ? *host : std::string_view(agent->ID));
    w.PlainKey("hostname");
    w.String(info.Hostname);
    w.PlainKey("os");
    w.String(info.OS);
    w.PlainKey("arch");
    w.String(info.Arch);
    w.PlainKey("cpus");
    w.Int(info.CPUs);
    w.PlainKey("connectedSince");
    w.Time(status.connected_since);
    w.PlainKey("lastHeartbeat");
    if (status.last_heartbeat) {
      w.Time(*status.last_heartbeat);
    } else {
      w.Null();
    }
    w.PlainKey("load");
    // Tests the heartbeat rather than the load, so a reported load of 0 stays distinct from none
    // reported.
    if (status.last_heartbeat) {
      w.Int(status.load);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
  co_return;
}

}  // namespace morla::handler
