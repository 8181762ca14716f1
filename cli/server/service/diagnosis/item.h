#pragma once

#include <string>
#include <tuple>

#include "pkg/json/record.h"

namespace morla::diagnosis {

// One indexed workflow run: its log file's name within the log directory and
// what the file's header line says about the run.
struct DiagnosisItem {
  std::string Filename;
  std::string Time;    // the header's "runtime", as written
  std::string Prompt;  // "additional_info" / "user_query"
  std::string UUID;    // "additional_info" / "workflow_id"; the index key

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("filename", &DiagnosisItem::Filename),
                      json::Field("time", &DiagnosisItem::Time),
                      json::Field("prompt", &DiagnosisItem::Prompt),
                      json::Field("uuid", &DiagnosisItem::UUID)};
  }

  bool operator==(const DiagnosisItem&) const = default;
};

}  // namespace morla::diagnosis
