#include "cli/server/service/diagnosis/index.h"

#include <utility>

namespace morla::diagnosis {

DiagnosisIndex::Shard& DiagnosisIndex::ShardFor(std::string_view key) {
  return shards_[Hash{}(key) % kShards];
}

const DiagnosisIndex::Shard& DiagnosisIndex::ShardFor(std::string_view key) const {
  return shards_[Hash{}(key) % kShards];
}

void DiagnosisIndex::Store(const std::string& uuid, DiagnosisItem item) {
  Shard& shard = ShardFor(uuid);
  std::lock_guard lock(shard.mu);
  shard.items.insert_or_assign(uuid, std::move(item));
}

std::optional<DiagnosisItem> DiagnosisIndex::Load(std::string_view uuid) const {
  const Shard& shard = ShardFor(uuid);
  std::lock_guard lock(shard.mu);
  auto it = shard.items.find(uuid);
  if (it == shard.items.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DiagnosisIndex::DeleteFirstWithFilename(std::string_view filename) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.items.begin(); it != shard.items.end(); ++it) {
      if (it->second.Filename == filename) {
        std::string key = it->first;
        shard.items.erase(it);
        return key;
      }
    }
  }
  return std::nullopt;
}

std::vector<DiagnosisItem> DiagnosisIndex::Entries() const {
  std::vector<DiagnosisItem> out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    out.reserve(out.size() + shard.items.size());
    for (const auto& [key, item] : shard.items) out.push_back(item);
  }
  return out;
}

std::size_t DiagnosisIndex::Size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.items.size();
  }
  return n;
}

void DiagnosisIndex::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    shard.items.clear();
  }
}

}  // namespace morla::diagnosis
