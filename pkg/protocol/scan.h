#pragma once

// Records of the process.scan method: the rule the server sends and the
// processes with their sockets that the agent reports.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/json/record.h"
#include "pkg/protocol/fast_decode.h"

namespace morla::protocol {

// One command-line rule: a process name, optionally narrowed by a keyword of
// its arguments.
struct ProcessRule {
  std::string ProcessName;
  std::string ArgKeyword;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("process_name", &ProcessRule::ProcessName),
                      json::OmitEmpty("arg_keyword", &ProcessRule::ArgKeyword)};
  }
  bool operator==(const ProcessRule&) const = default;
};

// Which processes the agent is to report: by process id or by command line.
struct ScanRule {
  std::vector<std::int32_t> PIDs;
  std::vector<ProcessRule> Processes;

  static constexpr auto JsonFields() {
    return std::tuple{json::OmitEmpty("pids", &ScanRule::PIDs),
                      json::OmitEmpty("cmd_line_rules", &ScanRule::Processes)};
  }
  bool operator==(const ScanRule&) const = default;
};

// Params of process.scan.
struct ScanRequest {
  ScanRule Rule;

  static constexpr auto JsonFields() { return std::tuple{json::Field("rule", &ScanRequest::Rule)}; }
  bool operator==(const ScanRequest&) const = default;
};

// One end of a socket.
struct Addr {
  std::string IP;
  std::uint32_t Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ip", &Addr::IP), json::Field("port", &Addr::Port)};
  }
  bool operator==(const Addr&) const = default;
};

// One socket of a process.
struct ConnectionInfo {
  std::uint32_t FD = 0;
  std::uint32_t Family = 0;
  std::uint32_t Type = 0;
  Addr Laddr;
  Addr Raddr;
  std::string Status;  // "ESTABLISHED" for a connected TCP socket

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fd", &ConnectionInfo::FD),
                      json::Field("family", &ConnectionInfo::Family),
                      json::Field("type", &ConnectionInfo::Type),
                      json::Field("localaddr", &ConnectionInfo::Laddr),
                      json::Field("remoteaddr", &ConnectionInfo::Raddr),
                      json::Field("status", &ConnectionInfo::Status)};
  }
  bool operator==(const ConnectionInfo&) const = default;
};

// One process as the agent reports it. Connections keeps null apart from []:
// whatever the agent sent is passed on as it came.
struct ProcessInfo {
  std::int32_t PID = 0;
  std::string Name;
  std::string Cmdline;
  double CPUPercent = 0;
  float MemoryPercent = 0;
  std::string Status;
  std::int64_t CreateTime = 0;
  std::optional<std::vector<ConnectionInfo>> Connections;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("pid", &ProcessInfo::PID),
                      json::Field("name", &ProcessInfo::Name),
                      json::Field("cmdline", &ProcessInfo::Cmdline),
                      json::Field("cpu_percent", &ProcessInfo::CPUPercent),
                      json::Field("memory_percent", &ProcessInfo::MemoryPercent),
                      json::Field("status", &ProcessInfo::Status),
                      json::Field("create_time", &ProcessInfo::CreateTime),
                      json::Field("connections", &ProcessInfo::Connections)};
  }
  bool operator==(const ProcessInfo&) const = default;
};

// Result of process.scan; Processes is null when the agent sent no list.
struct ScanResponse {
  std::optional<std::vector<ProcessInfo>> Processes;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("processes", &ScanResponse::Processes)};
  }
  bool operator==(const ScanResponse&) const = default;
};

}  // namespace morla::protocol
