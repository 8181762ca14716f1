#include "cli/server/webpage/webpage.h"

#include <algorithm>

#include "cli/server/webpage/embedded.h"

namespace morla::webpage {
using detail::EmbeddedFile;

// First entry whose path is not below `key` in byte order.
const EmbeddedFile* FS::LowerBound(std::string_view key) const {
  return std::lower_bound(End() - files_.size(), End(), key,
                          [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    std::size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::string FS::Full(std::string_view name) const {
  if (name == ".") {
    // The folder itself: its prefix without the trailing slash.
    return prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1);
  }
  std::string full = prefix_;
  full += name;
  return full;
}

FS::Kind FS::Stat(std::string_view name) const {
  if (!ValidPath(name)) return Kind::kMissing;
  std::string full = Full(name);
  if (full.empty()) return Kind::kDir;  // the root of the tree always exists
  const EmbeddedFile* it = LowerBound(full);
  if (it != End() && it->path == full) return Kind::kFile;
  full += '/';
  it = LowerBound(full);
  if (it != End() && it->path.starts_with(full)) return Kind::kDir;
  return Kind::kMissing;
}

std::optional<std::string_view> FS::ReadFile(std::string_view name) const {
  if (!ValidPath(name) || name == ".") return std::nullopt;
  std::string full = Full(name);
  const EmbeddedFile* it = LowerBound(full);
  if (it != End() && it->path == full) return it->data;
  return std::nullopt;
}

std::vector<DirEntry> FS::ReadDir(std::string_view name) const {
  std::vector<DirEntry> out;
  if (Stat(name) != Kind::kDir) return out;
  std::string dir = Full(name);
  if (!dir.empty()) dir += '/';
  for (const EmbeddedFile* it = LowerBound(dir); it != End() && it->path.starts_with(dir); ++it) {
    std::string_view rest = it->path.substr(dir.size());
    std::size_t slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  // Paths sort a folder's files between names that share its prefix ("a-b" < "a/x"),
  // so the names need their own sort; a name is either a file or a folder, never both.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

Result<FS> FS::Sub(std::string_view dir) const {
  if (!ValidPath(dir))
    return {FS(files_, prefix_), Error("sub " + std::string(dir) + ": invalid name")};
  if (dir == ".") return {*this, {}};
  return {FS(files_, Full(dir) + "/"), {}};
}

Result<FS> GetWebFS() { return FS::Embedded().Sub("dist"); }

}  // namespace morla::webpage
