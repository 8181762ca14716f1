#pragma once

#include <span>
#include <string_view>

namespace morla::webpage::detail {

// One file of the bundle laid into the executable at build time.
struct EmbeddedFile {
  std::string_view path;  // relative to the module folder, e.g. "dist/index.html"
  std::string_view data;
};

// All embedded files, sorted by path (byte order). Generated at build time.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace morla::webpage::detail
