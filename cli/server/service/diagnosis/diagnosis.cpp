#include "cli/server/service/diagnosis/diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/service/diagnosis/errno_text.h"
#include "cli/server/service/diagnosis/header.h"
#include "cli/server/service/diagnosis/internal.h"
#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/watcher.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace morla::diagnosis {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_max_line{LineLimit(config::kDefaultMaxLineBytes)};

Result<std::string> DefaultWorkflowLogDir() {
  if (!config::ConfigLoaded()) return {{}, Error("configuration not initialized")};
  return {config::GlobalConfig().WorkflowLogDir, {}};
}

// Whether the path is missing; other failures of the query are left for the
// steps that follow to report.
bool DirectoryMissing(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// The log-file candidates of an open directory, in name order; false when the
// listing cannot be read.
bool ListLogFiles(int dir_fd, std::vector<DirEntry>& out) {
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(entry->d_name);
    if (entry->d_type == DT_DIR || !HasLogSuffix(name)) continue;
    out.push_back({std::string(name), entry->d_type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return ok;
}

bool IsDirectoryAt(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Reads one file's header and stores its entry; the entry's workflow id, or
// nothing when the header is not usable.
std::optional<std::string> IndexFile(int fd, const std::string& name) {
  std::optional<DiagnosisItem> item = ReadHeader(fd, name, MaxLine());
  if (!item) return std::nullopt;
  std::string uuid = item->UUID;
  uuidDiagnosisMap().Store(std::move(*item));
  return uuid;
}

void HandleEvent(const WatchEvent& event) {
  if (event.ops & (kOpWrite | kOpCreate)) {
    updateCache(event.path);
  } else if (event.ops & (kOpRemove | kOpRename)) {
    removeFromCache(event.path);
  }
}

// Waits until `dir` is a directory again and the watch on it is back; checks
// at once, then every `poll`. False when the wait was cut short (the
// io_context is going away).
asio::awaitable<bool> WatchAgainWhenBack(std::shared_ptr<Watcher> watcher, std::string dir,
                                         std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (IsDirectory(dir) && !watcher->Add(dir)) co_return true;
    timer.expires_after(std::max(poll, std::chrono::milliseconds(1)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

void DirectoryGone(const std::string& dir) {
  logger::Warn("workflow log directory is gone, its runs leave the index until it is back: " + dir);
  uuidDiagnosisMap().Clear();
}

void DirectoryBack(const std::string& dir) {
  logger::Info("watching workflow log directory again: " + dir);
  if (Error err = scanDiagnosisFiles())
    logger::Error("failed to scan workflow log directory: ", err);
}

// The event task: applies the watcher's events to the index one at a time.
// Nothing a log file holds may end it: a failure while handling one event is
// logged and the next event is taken.
asio::awaitable<void> runEventLoop(std::shared_ptr<Watcher> watcher, std::string dir,
                                   std::chrono::milliseconds poll) {
  for (;;) {
    bool back = true;
    try {
      WatchNext next = co_await watcher->Next();
      if (next.kind == WatchNext::Kind::kClosed) break;
      if (next.kind == WatchNext::Kind::kError) {
        logger::Error("watcher error: ", next.error);
        continue;
      }
      if (next.event.watch_ended) {
        DirectoryGone(dir);
        back = co_await WatchAgainWhenBack(watcher, dir, poll);
        if (back) DirectoryBack(dir);
      } else {
        HandleEvent(next.event);
      }
    } catch (const std::exception& e) {
      logger::Error("failed to apply a log directory change: ", std::string_view(e.what()));
    }
    if (!back) break;
  }
  watcher->Close();
}

}  // namespace

std::function<Result<std::string>()> getWorkflowLogDir = DefaultWorkflowLogDir;
std::function<Result<DiagnosisList>()> GetDiagnosisList = GetDiagnosisListDefault;
std::function<Result<DiagnosisRecords>(const std::string& uuid)> GetDiagnosisDetail =
    GetDiagnosisDetailDefault;
std::function<Result<std::unique_ptr<DetailReader>>(const std::string& uuid)> OpenDiagnosisDetail =
    OpenDiagnosisDetailDefault;

DiagnosisIndex& uuidDiagnosisMap() {
  static DiagnosisIndex index;
  return index;
}

void SetOptions(const Options& options) {
  g_max_line.store(LineLimit(options.max_line_bytes), std::memory_order_relaxed);
}

std::size_t MaxLine() { return g_max_line.load(std::memory_order_relaxed); }

Error StartDiagnosisWatcher(const asio::any_io_executor& executor, const Options& options) {
  SetOptions(options);
  Result<std::string> dir = getWorkflowLogDir();
  if (dir.err) return dir.err;
  if (DirectoryMissing(dir.value)) {
    return Error(ErrorKind::kNotFound, "workflow log directory not exist");
  }

  Result<std::shared_ptr<Watcher>> watcher = Watcher::Create(executor);
  if (watcher.err) return watcher.err;
  asio::co_spawn(executor, runEventLoop(watcher.value, dir.value, options.reappear_poll),
                 asio::detached);
  if (Error err = watcher.value->Add(dir.value)) return err;
  return scanDiagnosisFiles();
}

Error scanDiagnosisFiles() {
  Result<std::string> dir = getWorkflowLogDir();
  if (dir.err) return dir.err;
  if (DirectoryMissing(dir.value)) {
    return Error(ErrorKind::kNotFound, "workflow log directory not exist");
  }

  int dir_fd = ::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error("failed to read log directory");
  FileCloser dir_closer(dir_fd);
  std::vector<DirEntry> entries;
  if (!ListLogFiles(dir_fd, entries)) return Error("failed to read log directory");

  for (const DirEntry& entry : entries) {
    if (entry.type == DT_UNKNOWN && IsDirectoryAt(dir_fd, entry.name)) continue;
    int fd = ::openat(dir_fd, entry.name.c_str(), kLogOpenFlags);
    if (fd < 0) continue;
    FileCloser closer(fd);
    try {
      IndexFile(fd, entry.name);
    } catch (const std::exception&) {
      // Out of memory for this one file: it stays out, the scan goes on.
    }
  }
  return {};
}

void updateCache(const std::string& path) {
  if (!HasLogSuffix(path)) return;
  int fd = ::open(path.c_str(), kLogOpenFlags);
  if (fd < 0) {
    logger::Error("failed to open file for cache update: ",
                  "open " + path + ": " + ErrnoText(errno));
    return;
  }
  FileCloser closer(fd);
  std::string name = BaseName(path);
  if (std::optional<std::string> uuid = IndexFile(fd, name)) {
    logger::Debugf("updated cache for uuid: %s, file: %s", *uuid, name);
    return;
  }
  // Emptied, truncated or rewritten without a usable header: the run is gone.
  if (std::optional<std::string> uuid = uuidDiagnosisMap().RemoveFile(name)) {
    logger::Debugf("removed cache for uuid: %s, file: %s", *uuid, name);
  }
}

void removeFromCache(const std::string& path) {
  std::string name = BaseName(path);
  std::optional<std::string> uuid = uuidDiagnosisMap().RemoveFile(name);
  if (uuid) logger::Debugf("removed cache for uuid: %s, file: %s", *uuid, name);
}

Result<DiagnosisList> GetDiagnosisListDefault() {
  std::vector<DiagnosisItem> items = uuidDiagnosisMap().Entries();
  if (items.empty()) return {std::nullopt, {}};
  return {std::move(items), {}};
}

}  // namespace morla::diagnosis
