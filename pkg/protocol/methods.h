#pragma once

// Names of the JSON-RPC methods spoken between the server and its agents.

#include <string_view>

namespace morla::protocol {

// Server to agent, a call without params; result OSInfoResponse.
inline constexpr std::string_view kMethodOSInfo = "system.os_info";
// Server to agent, params ScanRequest; result ScanResponse.
inline constexpr std::string_view kMethodScan = "process.scan";
// Agent to server, call or notification, params HeartbeatRequest; result null.
inline constexpr std::string_view kMethodHeartbeat = "system.heartbeat";

}  // namespace morla::protocol
