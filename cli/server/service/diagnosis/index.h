#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/server/service/diagnosis/item.h"

namespace morla::diagnosis {

// The index of workflow runs, safe for concurrent use. It keeps one entry per
// log file; a workflow id names the entry of the file stored last with that
// id. So when two files carry one id the later one holds it, and when that
// file goes, the other one holds it again. Every operation is atomic; readers
// share the index, changes take it alone for a moment.
class DiagnosisIndex {
 public:
  // Records the entry of the file item.Filename, replacing that file's earlier
  // entry (under whatever id it had); the item's id now names this file.
  void Store(DiagnosisItem item);
  // Forgets the entry of a file; returns the workflow id it had, or nothing
  // when the file has no entry.
  std::optional<std::string> RemoveFile(std::string_view filename);
  // The entry that the id names.
  std::optional<DiagnosisItem> Load(std::string_view uuid) const;
  // One entry per workflow id, in no defined order.
  std::vector<DiagnosisItem> Entries() const;
  // Workflow ids, and files, in the index.
  std::size_t Size() const;
  std::size_t FileCount() const;
  void Clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  struct FileEntry {
    DiagnosisItem item;
    std::uint64_t seq;  // when it was stored
  };
  // The files that carry one id, by when they were stored; the last names it.
  using Holders = std::map<std::uint64_t, std::string>;

  void DropHolder(const std::string& uuid, std::uint64_t seq);

  mutable std::shared_mutex mu_;
  Map<FileEntry> files_;
  Map<Holders> ids_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace morla::diagnosis
