#pragma once

// Records of the system.* methods: the agent's OS information and its heartbeat.

#include <cstdint>
#include <string>
#include <tuple>

#include "pkg/json/record.h"
#include "pkg/protocol/fast_decode.h"

namespace morla::protocol {

// Result of system.os_info; the server only logs it.
struct OSInfoResponse {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::int64_t CPUs = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("hostname", &OSInfoResponse::Hostname), json::Field("os", &OSInfoResponse::OS),
        json::Field("arch", &OSInfoResponse::Arch), json::Field("cpus", &OSInfoResponse::CPUs)};
  }
  bool operator==(const OSInfoResponse&) const = default;
};

// Params of system.heartbeat; the values are the agent's own and only logged.
struct HeartbeatRequest {
  std::int64_t Timestamp = 0;
  std::string ClientID;
  std::int64_t Load = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("timestamp", &HeartbeatRequest::Timestamp),
                      json::Field("client_id", &HeartbeatRequest::ClientID),
                      json::Field("load", &HeartbeatRequest::Load)};
  }
  bool operator==(const HeartbeatRequest&) const = default;
};

}  // namespace morla::protocol
