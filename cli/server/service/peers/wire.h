#pragma once

// The records of the internal endpoint, the way servers of one cluster talk.
//
//   POST /internal/scan    {"hosts":[...],"rule":{...}}
//     200 {"results":[{"ok":{"processes":[...]}} | {"error":"text","kind":N}, ...]}
//     one result per host, in the order asked, as a scan on that server gives it
//   GET /internal/agents
//     200 {"hosts":[...] | null}   the hosts of the agents registered there
//
// Every request carries the cluster secret in kSecretHeader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/protocol/scan.h"

namespace morla::peers {

inline constexpr std::string_view kSecretHeader = "X-Morla-Cluster-Secret";
inline constexpr std::string_view kScanPath = "/internal/scan";
inline constexpr std::string_view kAgentsPath = "/internal/agents";

struct ScanBatch {
  std::vector<std::string> Hosts;
  protocol::ScanRule Rule;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("hosts", &ScanBatch::Hosts),
                      json::Field("rule", &ScanBatch::Rule)};
  }
};

// One host's answer: the scan's record, or its error's text and kind (never 0).
struct HostAnswer {
  std::optional<protocol::ScanResponse> Ok;
  std::string Error;
  std::int32_t Kind = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::OmitEmpty("ok", &HostAnswer::Ok),
                      json::OmitEmpty("error", &HostAnswer::Error),
                      json::OmitEmpty("kind", &HostAnswer::Kind)};
  }
};

struct ScanAnswer {
  std::vector<HostAnswer> Results;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("results", &ScanAnswer::Results)};
  }
};

struct HostList {
  std::optional<std::vector<std::string>> Hosts;

  static constexpr auto JsonFields() { return std::tuple{json::Field("hosts", &HostList::Hosts)}; }
};

// A scan's result as it travels, and back.
HostAnswer ToAnswer(Result<protocol::ScanResponse> scan);
Result<protocol::ScanResponse> FromAnswer(HostAnswer answer);

}  // namespace morla::peers
