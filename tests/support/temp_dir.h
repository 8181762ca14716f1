#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morla::test {

// A fresh directory under the system's temporary directory, removed with all its
// contents when the object goes out of scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "morla-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to Path()/rel, creating parent directories; returns the full path.
  std::filesystem::path WriteFile(const std::filesystem::path& rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace morla::test
