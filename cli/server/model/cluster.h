#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/json/record.h"

namespace morla::model {

// One process-selection entry of a cluster's rule; the agents apply it.
struct ProcessRule {
  std::string ProcessName;
  std::string ArgKeyword;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("process_name", &ProcessRule::ProcessName),
                      json::OmitEmpty("arg_keyword", &ProcessRule::ArgKeyword)};
  }
  bool operator==(const ProcessRule&) const = default;
};

// The process rule of a cluster.
struct Rule {
  std::vector<std::int32_t> PIDs;
  std::vector<ProcessRule> Processes;

  static constexpr auto JsonFields() {
    return std::tuple{json::OmitEmpty("pids", &Rule::PIDs),
                      json::OmitEmpty("cmd_line_rules", &Rule::Processes)};
  }
  bool operator==(const Rule&) const = default;
};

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
