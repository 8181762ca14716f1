/*
 * Keeps two maps in step under one lock: files_ holds each file's entry with its sequence number,
 * and ids_ lists by that number the files that carry an id. Store and RemoveFile change both maps
 * under the exclusive lock, while lookups go from id to newest holder to entry under a shared one.
 */
#include "cli/server/service/diagnosis/index.h"

#include <mutex>
#include <utility>

namespace morla::diagnosis {

// The caller holds mu_ exclusively.
void DiagnosisIndex::DropHolder(const std::string& uuid, std::uint64_t seq) {
  auto id = ids_.find(uuid);
  if (id == ids_.end()) return;
  id->second.erase(seq);
  // Readers take rbegin() unchecked, so no id may keep an empty holder map.
  if (id->second.empty()) ids_.erase(id);
}

void DiagnosisIndex::Store(DiagnosisItem item) {
  std::unique_lock lock(mu_);
  const std::uint64_t seq = ++next_seq_;
  auto file = files_.find(item.Filename);
  if (file == files_.end()) {
    file = files_.emplace(item.Filename, FileEntry{{}, 0}).first;
  } else {
    // Needs the old id and number, which the assignment below overwrites.
    DropHolder(file->second.item.UUID, file->second.seq);
  }
  // Must precede the move of item.
  ids_[item.UUID].emplace(seq, item.Filename);
  file->second = FileEntry{std::move(item), seq};
}

std::optional<std::string> DiagnosisIndex::RemoveFile(std::string_view filename) {
  std::unique_lock lock(mu_);
  auto file = files_.find(filename);
  if (file == files_.end()) return std::nullopt;
  std::string uuid = std::move(file->second.item.UUID);
  DropHolder(uuid, file->second.seq);
  files_.erase(file);
  return uuid;
}

std::optional<DiagnosisItem> DiagnosisIndex::Load(std::string_view uuid) const {
  std::shared_lock lock(mu_);
  auto id = ids_.find(uuid);
  if (id == ids_.end()) return std::nullopt;
  // With holders {3: a, 7: b} this picks b; once b is removed, a.
  auto file = files_.find(id->second.rbegin()->second);
  if (file == files_.end()) return std::nullopt;
  return file->second.item;
}

std::vector<DiagnosisItem> DiagnosisIndex::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<DiagnosisItem> out;
  out.reserve(ids_.size());
  for (const auto& [uuid, holders] : ids_) {
    auto file = files_.find(holders.rbegin()->second);
    if (file != files_.end()) out.push_back(file->second.item);
  }
  return out;
}

std::size_t DiagnosisIndex::Size() const {
  std::shared_lock lock(mu_);
  return ids_.size();
}

std::size_t DiagnosisIndex::FileCount() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

// next_seq_ keeps counting.
void DiagnosisIndex::Clear() {
  std::unique_lock lock(mu_);
  files_.clear();
  ids_.clear();
}

}  // namespace morla::diagnosis
