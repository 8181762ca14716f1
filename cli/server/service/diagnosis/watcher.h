#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "pkg/errors/error.h"

namespace morla::diagnosis {

// What happened to a watched path; one event may carry several operations.
enum WatchOp : std::uint32_t {
  kOpCreate = 1,
  kOpWrite = 2,
  kOpRemove = 4,
  kOpRename = 8,
  kOpChmod = 16,
};

struct WatchEvent {
  std::string path;  // the directory joined with the entry's name, or the directory itself
  std::uint32_t ops = 0;
  // The watch on the directory `path` has ended (the directory was deleted,
  // moved away or unmounted): nothing more comes from it until it is added again.
  bool watch_ended = false;
};

// The next thing the watcher has to say: an event, an error after which the
// watcher goes on (the kernel's event queue overflowed and events were lost),
// or that it is closed and has nothing more to say.
struct WatchNext {
  enum class Kind { kEvent, kError, kClosed };
  Kind kind = Kind::kClosed;
  WatchEvent event;
  Error error;
};

// Change notification for directories (not recursive) over inotify. The inotify
// descriptor is read as a stream on the given executor: Next() suspends the
// calling coroutine until the kernel has something to report, so the watcher
// needs no thread of its own and never polls. Events come out one at a time in
// the order the kernel queued them.
//
//   created in or moved into the directory     kOpCreate
//   content modified                           kOpWrite
//   deleted; the directory itself deleted      kOpRemove
//   moved out, or away from its old name;
//   the directory itself moved                 kOpRename
//   attributes changed                         kOpChmod
//
// A rename within the directory gives kOpRename under the old name, then
// kOpCreate under the new one. A watch ends when its directory is deleted,
// moved or unmounted: the last event of the directory says so (watch_ended,
// kOpRemove or kOpRename). A directory created again under the same path is
// not watched until it is added again.
class Watcher {
 public:
  static Result<std::shared_ptr<Watcher>> Create(const boost::asio::any_io_executor& executor);

  // Adds a watch on a directory; the error text names the failing call and its cause.
  Error Add(const std::string& dir);
  // Only one coroutine may wait in Next() at a time.
  boost::asio::awaitable<WatchNext> Next();
  // Closes the descriptor; a waiting Next() then reports kClosed.
  void Close();

  explicit Watcher(boost::asio::posix::stream_descriptor fd);

 private:
  // Turns the next inotify record in the buffer into an event; false when the
  // record carries nothing to report.
  bool TakeRecord(WatchNext& out);

  boost::asio::posix::stream_descriptor fd_;
  std::mutex mu_;  // guards dirs_: Add may run on another thread than Next
  std::unordered_map<int, std::string> dirs_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

}  // namespace morla::diagnosis
