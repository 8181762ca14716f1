#pragma once

// Pieces of the diagnosis service that only the service itself (and its tests)
// use.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/diagnosis/index.h"
#include "cli/server/service/diagnosis/path.h"
#include "cli/server/service/diagnosis/watcher.h"
#include "pkg/errors/error.h"

namespace morla::diagnosis {

// What the service and its event task share.
struct Service::State {
  explicit State(Options o);

  const Options options;
  const std::size_t max_line;  // the longest line read, in bytes (see LineLimit)
  DiagnosisIndex index;

  std::mutex mu;  // guards watcher and strand
  std::shared_ptr<Watcher> watcher;
  boost::asio::any_io_executor strand;  // the event task's
  std::atomic<bool> stopping{false};    // read by the event task between waits
};

// One error of the watcher, counted when the service has a counter for them.
inline void CountWatcherError(const Service::State& state) {
  if (state.options.watcher_errors) state.options.watcher_errors->Inc();
}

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

// Indexes every log file of the directory in name order (see Service::Scan).
Error ScanFiles(Service::State& state);
// Re-reads the header of the file at `path`: stores its entry, or drops the
// file's entry when the header is no longer usable (emptied, truncated,
// rewritten).
void UpdateFile(Service::State& state, const std::string& path);
// Drops the entry of the file with the last element of `path` as name.
void RemoveFile(Service::State& state, const std::string& path);

}  // namespace morla::diagnosis
