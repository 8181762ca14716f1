#include "cli/server/service/diagnosis/diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/server/service/diagnosis/errno_text.h"
#include "cli/server/service/diagnosis/header.h"
#include "cli/server/service/diagnosis/internal.h"
#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/record_encoder.h"
#include "cli/server/service/diagnosis/watcher.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace morla::diagnosis {
namespace {

// The detail read takes the file in blocks of this size.
constexpr std::size_t kDetailBlock = 1 << 20;

// Log files are opened without blocking so that a FIFO or device given a log
// name cannot stall the server; regular files read as usual.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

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

// Reads one file's header and stores its entry; true when an entry was stored.
bool IndexFile(int fd, const std::string& name, std::string* uuid) {
  std::optional<DiagnosisItem> item = ReadHeader(fd, name);
  if (!item) return false;
  if (uuid != nullptr) *uuid = item->UUID;
  std::string key = item->UUID;
  uuidDiagnosisMap().Store(key, std::move(*item));
  return true;
}

// The event task: applies the watcher's events to the index one at a time.
boost::asio::awaitable<void> runEventLoop(std::shared_ptr<Watcher> watcher) {
  for (;;) {
    WatchNext next = co_await watcher->Next();
    if (next.kind == WatchNext::Kind::kClosed) break;
    if (next.kind == WatchNext::Kind::kError) {
      logger::Error("watcher error: ", next.error);
      continue;
    }
    const std::uint32_t ops = next.event.ops;
    if (ops & (kOpWrite | kOpCreate)) {
      updateCache(next.event.path);
    } else if (ops & (kOpRemove | kOpRename)) {
      removeFromCache(next.event.path);
    }
  }
  watcher->Close();
}

}  // namespace

std::function<Result<std::string>()> getWorkflowLogDir = DefaultWorkflowLogDir;
std::function<Result<DiagnosisList>()> GetDiagnosisList = GetDiagnosisListDefault;
std::function<Result<DiagnosisRecords>(const std::string& uuid)> GetDiagnosisDetail =
    GetDiagnosisDetailDefault;

DiagnosisIndex& uuidDiagnosisMap() {
  static DiagnosisIndex index;
  return index;
}

Error StartDiagnosisWatcher(const boost::asio::any_io_executor& executor) {
  Result<std::string> dir = getWorkflowLogDir();
  if (dir.err) return dir.err;
  if (DirectoryMissing(dir.value)) return Error("workflow log directory not exist");

  Result<std::shared_ptr<Watcher>> watcher = Watcher::Create(executor);
  if (watcher.err) return watcher.err;
  boost::asio::co_spawn(executor, runEventLoop(watcher.value), boost::asio::detached);
  if (Error err = watcher.value->Add(dir.value)) return err;
  return scanDiagnosisFiles();
}

Error scanDiagnosisFiles() {
  Result<std::string> dir = getWorkflowLogDir();
  if (dir.err) return dir.err;
  if (DirectoryMissing(dir.value)) return Error("workflow log directory not exist");

  int dir_fd = ::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error("failed to read log directory");
  FileCloser dir_closer(dir_fd);
  std::vector<DirEntry> entries;
  if (!ListLogFiles(dir_fd, entries)) return Error("failed to read log directory");

  for (const DirEntry& entry : entries) {
    if (entry.type == DT_UNKNOWN && IsDirectoryAt(dir_fd, entry.name)) continue;
    int fd = ::openat(dir_fd, entry.name.c_str(), kOpenFlags);
    if (fd < 0) continue;
    FileCloser closer(fd);
    IndexFile(fd, entry.name, nullptr);
  }
  return {};
}

void updateCache(const std::string& path) {
  if (!HasLogSuffix(path)) return;
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    logger::Error("failed to open file for cache update: ",
                  "open " + path + ": " + ErrnoText(errno));
    return;
  }
  FileCloser closer(fd);
  std::string name = BaseName(path);
  std::string uuid;
  if (IndexFile(fd, name, &uuid)) {
    logger::Debugf("updated cache for uuid: %s, file: %s", uuid, name);
  }
}

void removeFromCache(const std::string& path) {
  std::string name = BaseName(path);
  std::optional<std::string> uuid = uuidDiagnosisMap().DeleteFirstWithFilename(name);
  if (uuid) logger::Debugf("removed cache for uuid: %s, file: %s", *uuid, name);
}

Result<DiagnosisList> GetDiagnosisListDefault() {
  std::vector<DiagnosisItem> items = uuidDiagnosisMap().Entries();
  if (items.empty()) return {std::nullopt, {}};
  return {std::move(items), {}};
}

Result<DiagnosisRecords> GetDiagnosisDetailDefault(const std::string& uuid) {
  std::optional<DiagnosisItem> item = uuidDiagnosisMap().Load(uuid);
  if (!item) return {std::nullopt, Error("diagnosis log not found")};
  Result<std::string> dir = getWorkflowLogDir();
  if (dir.err) return {std::nullopt, dir.err};

  int fd = ::open(JoinPath(dir.value, item->Filename).c_str(), kOpenFlags);
  if (fd < 0) return {std::nullopt, Error("failed to open log file")};
  FileCloser closer(fd);

  LineReader reader(fd, kDetailBlock, kDetailBlock);
  RecordEncoder encoder;
  std::vector<json::RawJson> records;
  std::string_view line;
  for (;;) {
    LineReader::Status status = reader.Next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kError) {
      return {std::nullopt, Error("failed to read log file")};
    }
    if (const std::string* encoded = encoder.Encode(line)) records.push_back({*encoded});
  }
  if (records.empty()) return {std::nullopt, {}};
  return {std::move(records), {}};
}

}  // namespace morla::diagnosis
