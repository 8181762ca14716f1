#include "cli/server/http/handler/cluster_scan.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/common.h"
#include "pkg/json/record.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/connection.h"

namespace morla::handler {
namespace {

// Room for the answer entry of a host, so that a large answer is written into one buffer
// instead of being copied as it doubles: the keys and the widest numbers of each record
// and the length of its texts. Room that is never written costs no memory.
std::size_t EntryRoom(const ClusterScanResult& entry) {
  constexpr std::size_t kProcess = 180;     // keys, brackets and numbers of a ProcessInfo
  constexpr std::size_t kConnection = 150;  // the same of a ConnectionInfo
  std::size_t n = 64 + entry.Host.size() + entry.Error.size();
  if (!entry.Processes) return n;
  for (const protocol::ProcessInfo& p : *entry.Processes) {
    n += kProcess + p.Name.size() + p.Cmdline.size() + p.Status.size();
    if (!p.Connections) continue;
    for (const protocol::ConnectionInfo& c : *p.Connections) {
      n += kConnection + c.Laddr.IP.size() + c.Raddr.IP.size() + c.Status.size();
    }
  }
  return n + n / 4;
}

}  // namespace

boost::asio::awaitable<void> ClusterScanApi::Scan(http::Context& c) const {
  std::optional<std::uint32_t> id = ParseID(c.Param("id"));
  if (!id) {
    ResponseError(c, 400, "invalid id");
    co_return;
  }
  Result<model::Cluster> cluster = co_await store_.Get(*id);
  if (cluster.err) {
    ResponseError(c, 404, "cluster not found");
    co_return;
  }
  const protocol::ScanRule& rule = cluster.value.Rules;
  const auto start = std::chrono::steady_clock::now();
  std::size_t failed = 0;

  // The answer is written host by host as the scans come in: only the records of the
  // host being scanned are held, never those of the whole cluster beside the answer.
  // No hosts gives no entries, which the answer shows as null.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  if (!cluster.value.Hosts || cluster.value.Hosts->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    const std::vector<std::string>& hosts = *cluster.value.Hosts;
    // With other servers, the hosts without an agent here are scanned first, in one
    // request per server that holds some of them.
    std::vector<std::optional<Result<protocol::ScanResponse>>> elsewhere;
    if (agents_.HasElsewhere()) {
      std::vector<std::size_t> at;
      std::vector<std::string> names;
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (agents_.FindByHost(hosts[i])) continue;
        at.push_back(i);
        names.push_back(hosts[i]);
      }
      if (!names.empty()) {
        std::vector<Result<protocol::ScanResponse>> scans =
            co_await agents_.ScanElsewhere(std::move(names), rule);
        elsewhere.resize(hosts.size());
        for (std::size_t k = 0; k < at.size() && k < scans.size(); ++k) {
          elsewhere[at[k]] = std::move(scans[k]);
        }
      }
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::string& host = hosts[i];
      // The HTTP layer cancels the handler when its client goes away: the scan stops and
      // answers nothing. Checked inline, as every further co_await would throw.
      boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
      if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
      Result<protocol::ScanResponse> scan;
      if (i < elsewhere.size() && elsewhere[i]) {
        scan = std::move(*elsewhere[i]);
      } else {
        scan = co_await agents_.ScanHost(host, rule);
      }
      if (rpc::IsCallCancelled(scan.err)) co_return;
      ClusterScanResult entry;
      entry.Host = host;
      if (scan.err) {
        ++failed;
        entry.Error = scan.err.Text();
      } else {
        entry.Processes = std::move(scan.value.Processes);
      }
      const std::size_t need = out.size() + EntryRoom(entry);
      if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
      json::WriteValue(w, entry);
    }
    w.EndArray();
  }
  w.EndObject();
  if (metrics_) {
    const std::size_t asked = cluster.value.Hosts ? cluster.value.Hosts->size() : 0;
    metrics_->Record(std::chrono::steady_clock::now() - start, asked, failed);
  }
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
