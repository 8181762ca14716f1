#pragma once

// Pieces of the diagnosis service that only the service itself (and its tests)
// use.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/diagnosis/index.h"
#include "cli/server/service/diagnosis/path.h"
#include "pkg/errors/error.h"

namespace morla::diagnosis {

// The workflow log directory. Default: the configuration's workflowLogDir as
// written (possibly relative, possibly empty), or "configuration not
// initialized" when no configuration has been loaded.
extern std::function<Result<std::string>()> getWorkflowLogDir;

// The process-wide index.
DiagnosisIndex& uuidDiagnosisMap();

// The options every read of the package follows; StartDiagnosisWatcher sets
// them, tests may too. Until then the defaults hold.
void SetOptions(const Options& options);
// The longest line read, in bytes (see LineLimit).
std::size_t MaxLine();

// Log files are opened without blocking so that a FIFO or device given a log
// name cannot stall the server; regular files read as usual.
inline constexpr int kLogOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Closes a descriptor at the end of its scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Indexes every log file of the directory in name order (byte order), so that
// of several files with one workflow id the last name holds the entry.
Error scanDiagnosisFiles();
// Re-reads the header of the file at `path`: stores its entry, or drops the
// file's entry when the header is no longer usable (emptied, truncated,
// rewritten).
void updateCache(const std::string& path);
// Drops the entry of the file with the last element of `path` as name.
void removeFromCache(const std::string& path);

}  // namespace morla::diagnosis
