/*
 * Wraps one agent's RPC connection in two typed calls and keeps a status under a lock. Both calls
 * take the same path: the answer lands in out.value, the error in out.err, and the outcome and
 * duration go to the metrics when present.
 */
#include "cli/server/service/agents/agent.h"

#include <chrono>
#include <string>
#include <utility>

#include "pkg/protocol/methods.h"

namespace morla::agents {

namespace asio = boost::asio;

AgentStatus Agent::Status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Agent::SetOSInfo(protocol::OSInfoResponse info) {
  std::lock_guard lock(status_mu_);
  status_.os_info = std::move(info);
}

void Agent::RecordHeartbeat(std::int64_t load) {
  // Read before locking, so a wait for the mutex does not shift the recorded time.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(status_mu_);
  status_.last_heartbeat = now;
  status_.load = load;
}

asio::awaitable<Result<protocol::OSInfoResponse>> Agent::GetOSInfo() const {
  Result<protocol::OSInfoResponse> out;
  // The steady clock keeps wall-clock adjustments out of the duration; failed calls are recorded
  // too.
  const auto start = std::chrono::steady_clock::now();
  out.err = co_await Conn->Call(std::string(protocol::kMethodOSInfo), &out.value);
  if (metrics_) {
    metrics_->RecordCall(CallMethod::kOSInfo, out.err, std::chrono::steady_clock::now() - start);
  }
  co_return out;
}

asio::awaitable<Result<protocol::ScanResponse>> Agent::ScanProcess(
    protocol::ScanRequest request) const {
  Result<protocol::ScanResponse> out;
  const auto start = std::chrono::steady_clock::now();
  out.err = co_await Conn->Call(std::string(protocol::kMethodScan), std::move(request), &out.value);
  if (metrics_) {
    metrics_->RecordCall(CallMethod::kScan, out.err, std::chrono::steady_clock::now() - start);
  }
  co_return out;
}

// Delegates to the overload above, which does the recording, so a scan is counted once.
asio::awaitable<Result<protocol::ScanResponse>> Agent::ScanProcess(protocol::ScanRule rule) const {
  protocol::ScanRequest request;
  request.Rule = std::move(rule);
  co_return co_await ScanProcess(std::move(request));
}

// The result is a view into `key` and must not outlive its text. "[::1]" without a port splits
// into "[:", which lacks the closing bracket, so it has no host.
std::optional<std::string_view> HostOfKey(std::string_view key) {
  std::size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = key.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    return host.substr(1, host.size() - 2);
  }
  // An IPv6 address without brackets has colons of its own and no port.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace morla::agents
