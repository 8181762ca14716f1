#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/server/service/diagnosis/item.h"

namespace morla::diagnosis {

// The index of workflow runs: workflow id to entry, safe for concurrent use.
// The keys are spread over shards, each with its own lock, so that the event
// task, the start-up scan and any number of readers rarely wait for each other.
// Every look-up, store and delete is atomic for its key; a walk sees each entry
// whole, shard by shard, but is no snapshot of the whole map.
class DiagnosisIndex {
 public:
  // Stores the entry under `uuid`, replacing any entry with that key.
  void Store(const std::string& uuid, DiagnosisItem item);
  std::optional<DiagnosisItem> Load(std::string_view uuid) const;
  // Deletes the first entry found whose Filename equals `filename`; returns its
  // key, or nothing when no entry names that file.
  std::optional<std::string> DeleteFirstWithFilename(std::string_view filename);
  // Copies of all entries, in no defined order.
  std::vector<DiagnosisItem> Entries() const;
  std::size_t Size() const;
  void Clear();

 private:
  static constexpr std::size_t kShards = 16;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, DiagnosisItem, Hash, std::equal_to<>> items;
  };

  Shard& ShardFor(std::string_view key);
  const Shard& ShardFor(std::string_view key) const;

  std::array<Shard, kShards> shards_;
};

}  // namespace morla::diagnosis
