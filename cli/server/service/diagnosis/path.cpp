/*
 * Takes log file paths apart and joins them as plain text, without asking the file system.
 */
#include "cli/server/service/diagnosis/path.h"

namespace morla::diagnosis {

bool HasLogSuffix(std::string_view name) { return name.ends_with(".jsonl"); }

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves one character at least, so "///" arrives here as "/" and is not cut to
  // an empty name.
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace morla::diagnosis
