#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/server/webpage/embedded.h"
#include "pkg/errors/error.h"

namespace morla::webpage {

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A read-only view of a folder of the embedded tree. Names are slash-separated
// paths relative to the folder ("index.html", "assets/app.js"; "." is the folder
// itself) and must be valid in the sense of ValidPath. Files carry no
// modification time. Copies are cheap; any number of readers may use one at once.
class FS {
 public:
  enum class Kind { kMissing, kFile, kDir };

  FS() = default;  // an empty tree

  Kind Stat(std::string_view name) const;
  // The content of a file; nullopt when the name is invalid, missing or a folder.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The entries of a folder sorted by name; empty when it is no folder.
  std::vector<DirEntry> ReadDir(std::string_view name) const;
  // The tree below a folder; an error only for an invalid folder name.
  Result<FS> Sub(std::string_view dir) const;

  // The whole embedded tree (the module folder, which holds "dist").
  static FS Embedded() { return FS(detail::EmbeddedFiles(), std::string()); }
  // A tree over other files, sorted by path (tests use it for bundles of their own).
  static FS FromFiles(std::span<const detail::EmbeddedFile> files) {
    return FS(files, std::string());
  }

 private:
  FS(std::span<const detail::EmbeddedFile> files, std::string prefix)
      : files_(files), prefix_(std::move(prefix)) {}
  // prefix_ + name as a path of the file table ("" for the root).
  std::string Full(std::string_view name) const;
  const detail::EmbeddedFile* LowerBound(std::string_view key) const;
  const detail::EmbeddedFile* End() const { return files_.data() + files_.size(); }

  std::span<const detail::EmbeddedFile> files_;
  std::string prefix_;  // "" or a folder path ending in "/"
};

// A valid name: unrooted, slash-separated, no empty, "." or ".." elements, no
// trailing slash; "." alone names the root.
bool ValidPath(std::string_view name);

// The "dist" folder of the embedded bundle, as served by the HTTP server.
Result<FS> GetWebFS();

}  // namespace morla::webpage
