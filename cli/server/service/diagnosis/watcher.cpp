#include "cli/server/service/diagnosis/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/service/diagnosis/errno_text.h"
#include "cli/server/service/diagnosis/path.h"

namespace morla::diagnosis {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

// Room for many records per read; one record needs at most
// sizeof(inotify_event) + NAME_MAX + 1 bytes.
constexpr std::size_t kReadBytes = 64 * 1024;

std::uint32_t OpsOf(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

}  // namespace

Watcher::Watcher(boost::asio::posix::stream_descriptor fd) : fd_(std::move(fd)), buf_(kReadBytes) {}

Result<std::shared_ptr<Watcher>> Watcher::Create(const boost::asio::any_io_executor& executor) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {nullptr, Error("inotify_init1: " + ErrnoText(errno))};
  return {std::make_shared<Watcher>(boost::asio::posix::stream_descriptor(executor, fd)), {}};
}

Error Watcher::Add(const std::string& dir) {
  std::lock_guard lock(mu_);
  int wd = ::inotify_add_watch(fd_.native_handle(), dir.c_str(), kWatchMask);
  if (wd < 0) return Error("inotify_add_watch " + dir + ": " + ErrnoText(errno));
  dirs_[wd] = dir;
  return {};
}

void Watcher::Close() {
  boost::system::error_code ignored;
  fd_.close(ignored);
}

bool Watcher::TakeRecord(WatchNext& out) {
  inotify_event ev;
  std::memcpy(&ev, buf_.data() + pos_, sizeof ev);
  const char* name = buf_.data() + pos_ + sizeof ev;
  pos_ += sizeof ev + ev.len;

  if (ev.mask & IN_Q_OVERFLOW) {
    out.kind = WatchNext::Kind::kError;
    out.error = Error("inotify event queue overflowed; events were lost");
    return true;
  }
  std::lock_guard lock(mu_);
  auto dir = dirs_.find(ev.wd);
  if (dir == dirs_.end()) return false;
  out.event.watch_ended = false;
  if (ev.mask & IN_IGNORED) {
    // The watch is gone without a deletion or move of its directory having
    // been reported (an unmount, for one): say so once.
    out.kind = WatchNext::Kind::kEvent;
    out.event.path = std::move(dir->second);
    out.event.ops = kOpRemove;
    out.event.watch_ended = true;
    dirs_.erase(dir);
    return true;
  }
  std::uint32_t ops = OpsOf(ev.mask);
  if (ops == 0) return false;
  std::string path = ev.len > 0
                         ? JoinPath(dir->second, std::string_view(name, ::strnlen(name, ev.len)))
                         : dir->second;
  if (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
    // The watch ends with the directory. After a move the kernel would go on
    // watching it under its new name, with paths this watcher can no longer
    // give: the watch is removed. Either way the IN_IGNORED that follows finds
    // no entry and is dropped.
    if (ev.mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_.native_handle(), ev.wd);
    dirs_.erase(dir);
    out.event.watch_ended = true;
  }
  out.kind = WatchNext::Kind::kEvent;
  out.event.path = std::move(path);
  out.event.ops = ops;
  return true;
}

boost::asio::awaitable<WatchNext> Watcher::Next() {
  WatchNext next;
  for (;;) {
    while (pos_ + sizeof(inotify_event) <= len_) {
      if (TakeRecord(next)) co_return next;
    }
    if (ended_) co_return WatchNext{};
    auto [ec, n] = co_await fd_.async_read_some(boost::asio::buffer(buf_),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    pos_ = 0;
    len_ = ec ? 0 : n;
    if (ec) {
      ended_ = true;
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor ||
          ec == boost::asio::error::eof) {
        co_return WatchNext{};
      }
      next.kind = WatchNext::Kind::kError;
      next.error = Error("inotify read: " + ec.message());
      co_return next;
    }
  }
}

}  // namespace morla::diagnosis
