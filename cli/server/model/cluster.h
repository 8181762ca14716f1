#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/json/record.h"
#include "pkg/protocol/scan.h"

namespace morla::model {

// The process rule of a cluster is the rule the agents apply: one record, stored in
// the database and sent with process.scan as the same JSON.
using ProcessRule = protocol::ProcessRule;
using Rule = protocol::ScanRule;

// One stored cluster: a named group of hosts and the rule for their processes.
// Hosts may be absent (null), which is not the same as empty. Times have
// millisecond precision.
struct Cluster {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::string>> Hosts;
  Rule Rules;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Cluster::ID),
                      json::Field("name", &Cluster::Name),
                      json::Field("description", &Cluster::Description),
                      json::Field("hosts", &Cluster::Hosts),
                      json::Field("rules", &Cluster::Rules),
                      json::Field("created_at", &Cluster::CreatedAt),
                      json::Field("updated_at", &Cluster::UpdatedAt)};
  }
  bool operator==(const Cluster&) const = default;
};

}  // namespace morla::model
