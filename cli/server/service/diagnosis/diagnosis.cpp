#include "cli/server/service/diagnosis/diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/service/diagnosis/errno_text.h"
#include "cli/server/service/diagnosis/header.h"
#include "cli/server/service/diagnosis/internal.h"
#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/watcher.h"
#include "pkg/logger/logger.h"

namespace morla::diagnosis {
namespace {

namespace asio = boost::asio;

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
std::optional<std::string> IndexFile(Service::State& state, int fd, const std::string& name) {
  std::optional<DiagnosisItem> item = ReadHeader(fd, name, state.max_line);
  if (!item) return std::nullopt;
  std::string uuid = item->UUID;
  state.index.Store(std::move(*item));
  return uuid;
}

void HandleEvent(Service::State& state, const WatchEvent& event) {
  if (event.ops & (kOpWrite | kOpCreate)) {
    UpdateFile(state, event.path);
  } else if (event.ops & (kOpRemove | kOpRename)) {
    RemoveFile(state, event.path);
  }
}

// Waits until `dir` is a directory again and the watch on it is back; checks
// at once, then every `poll`. False when the wait was cut short (the service
// stops, or the io_context is going away).
asio::awaitable<bool> WatchAgainWhenBack(std::shared_ptr<Service::State> state,
                                         std::shared_ptr<Watcher> watcher) {
  const std::string& dir = state->options.dir;
  const std::chrono::milliseconds poll = state->options.reappear_poll;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (state->stopping.load()) co_return false;
    if (IsDirectory(dir) && !watcher->Add(dir)) co_return true;
    timer.expires_after(std::max(poll, std::chrono::milliseconds(1)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

void DirectoryGone(Service::State& state) {
  logger::Warn("workflow log directory is gone, its runs leave the index until it is back: " +
               state.options.dir);
  state.index.Clear();
}

void DirectoryBack(Service::State& state) {
  logger::Info("watching workflow log directory again: " + state.options.dir);
  if (Error err = ScanFiles(state)) {
    CountWatcherError(state);
    logger::Error("failed to scan workflow log directory: ", err);
  }
}

// The event task: applies the watcher's events to the index one at a time.
// Nothing a log file holds may end it: a failure while handling one event is
// logged and the next event is taken.
asio::awaitable<void> RunEventLoop(std::shared_ptr<Service::State> state,
                                   std::shared_ptr<Watcher> watcher) {
  for (;;) {
    bool back = true;
    try {
      WatchNext next = co_await watcher->Next();
      if (next.kind == WatchNext::Kind::kClosed) break;
      if (next.kind == WatchNext::Kind::kError) {
        CountWatcherError(*state);
        logger::Error("watcher error: ", next.error);
        continue;
      }
      if (next.event.watch_ended) {
        DirectoryGone(*state);
        back = co_await WatchAgainWhenBack(state, watcher);
        if (back) DirectoryBack(*state);
      } else {
        HandleEvent(*state, next.event);
      }
    } catch (const std::exception& e) {
      CountWatcherError(*state);
      logger::Error("failed to apply a log directory change: ", std::string_view(e.what()));
    }
    if (!back) break;
  }
  watcher->Close();
}

// The event task of a directory that is missing at start: waits until it is
// there, scans and watches it, then applies its changes as RunEventLoop does.
asio::awaitable<void> RunWhenDirectoryAppears(std::shared_ptr<Service::State> state,
                                              std::shared_ptr<Watcher> watcher) {
  bool there = false;
  try {
    there = co_await WatchAgainWhenBack(state, watcher);
    if (there) {
      logger::Info("watching workflow log directory: " + state->options.dir);
      if (Error err = ScanFiles(*state)) {
        CountWatcherError(*state);
        logger::Error("failed to scan workflow log directory: ", err);
      }
    }
  } catch (const std::exception& e) {
    CountWatcherError(*state);
    logger::Error("failed to watch workflow log directory: ", std::string_view(e.what()));
    there = false;
  }
  if (!there) {
    watcher->Close();
    co_return;
  }
  co_await RunEventLoop(state, watcher);
}

}  // namespace

Service::State::State(Options o)
    : options(std::move(o)), max_line(LineLimit(options.max_line_bytes)) {}

Service::Service(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Service::~Service() { Stop(); }

DiagnosisIndex& Service::Index() { return state_->index; }

Error Service::Scan() { return ScanFiles(*state_); }

Error Service::Start(const asio::any_io_executor& executor) {
  const std::string& dir = state_->options.dir;
  const bool missing = DirectoryMissing(dir);

  auto strand = asio::make_strand(executor);
  Result<std::shared_ptr<Watcher>> watcher = Watcher::Create(strand);
  if (watcher.err) return watcher.err;
  {
    std::lock_guard lock(state_->mu);
    state_->watcher = watcher.value;
    state_->strand = strand;
  }
  if (missing) {
    // Reported as an error, and looked for until it is there: a directory
    // made after the server started is indexed without a restart.
    asio::co_spawn(strand, RunWhenDirectoryAppears(state_, watcher.value), asio::detached);
    return Error(ErrorKind::kNotFound, "workflow log directory not exist");
  }
  asio::co_spawn(strand, RunEventLoop(state_, watcher.value), asio::detached);
  if (Error err = watcher.value->Add(dir)) return err;
  return ScanFiles(*state_);
}

void Service::Stop() {
  std::shared_ptr<Watcher> watcher;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping.store(true);
    watcher = std::move(state_->watcher);
    strand = state_->strand;
  }
  if (!watcher) return;
  // The descriptor belongs to the event task's strand: closed there, its pending read ends.
  asio::post(strand, [watcher] { watcher->Close(); });
}

Error ScanFiles(Service::State& state) {
  const std::string& dir = state.options.dir;
  if (DirectoryMissing(dir)) return Error(ErrorKind::kNotFound, "workflow log directory not exist");

  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
      IndexFile(state, fd, entry.name);
    } catch (const std::exception&) {
      // Out of memory for this one file: it stays out, the scan goes on.
    }
  }
  return {};
}

void UpdateFile(Service::State& state, const std::string& path) {
  if (!HasLogSuffix(path)) return;
  int fd = ::open(path.c_str(), kLogOpenFlags);
  if (fd < 0) {
    CountWatcherError(state);
    logger::Error("failed to open file for cache update: ",
                  "open " + path + ": " + ErrnoText(errno));
    return;
  }
  FileCloser closer(fd);
  std::string name = BaseName(path);
  if (std::optional<std::string> uuid = IndexFile(state, fd, name)) {
    logger::Debugf("updated cache for uuid: %s, file: %s", *uuid, name);
    return;
  }
  // Emptied, truncated or rewritten without a usable header: the run is gone.
  if (std::optional<std::string> uuid = state.index.RemoveFile(name)) {
    logger::Debugf("removed cache for uuid: %s, file: %s", *uuid, name);
  }
}

void RemoveFile(Service::State& state, const std::string& path) {
  std::string name = BaseName(path);
  std::optional<std::string> uuid = state.index.RemoveFile(name);
  if (uuid) logger::Debugf("removed cache for uuid: %s, file: %s", *uuid, name);
}

std::size_t Service::IndexSize() const { return state_->index.Size(); }

Result<DiagnosisList> Service::List() const {
  std::vector<DiagnosisItem> items = state_->index.Entries();
  if (items.empty()) return {std::nullopt, {}};
  return {std::move(items), {}};
}

}  // namespace morla::diagnosis
