/*
 * Runs the watcher against real temporary directories and checks which events come out, in what
 * order and with which paths. The fixture watches one directory and runs an io_context on its own
 * thread, where a coroutine moves each result of Next() into a shared, locked list. The test
 * thread changes files and polls copies of that list until enough events have arrived.
 * Expectations lean on the kernel's event order, so a later probe event can show that an earlier
 * change was not reported.
 */
#include "cli/server/service/diagnosis/watcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cli/server/service/diagnosis/test_files.h"

namespace morla::diagnosis {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::mutex mu;
  std::vector<WatchNext> items;
  bool closed = false;

  // Copies under the lock, so a test can walk the items while the reader thread goes on appending.
  std::vector<WatchNext> Copy() {
    std::lock_guard lock(mu);
    return items;
  }
};

// Both pointers are taken by value: the coroutine frame then holds the watcher and the list for as
// long as it is suspended. The lock is taken after the await, so it is not held while waiting for
// the kernel. Errors are stored beside events, which is why readers of the list check the kind.
boost::asio::awaitable<void> Collect(std::shared_ptr<Watcher> watcher, std::shared_ptr<Seen> seen) {
  for (;;) {
    WatchNext next = co_await watcher->Next();
    std::lock_guard lock(seen->mu);
    if (next.kind == WatchNext::Kind::kClosed) {
      seen->closed = true;
      co_return;
    }
    seen->items.push_back(std::move(next));
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Watcher::Create(io_.get_executor());
    ASSERT_FALSE(created.err) << created.err.Text();
    watcher_ = created.value;
    // The watch is in place before the reader starts and before a test body runs, so no change
    // made by a test can come too early to be seen.
    ASSERT_FALSE(watcher_->Add(dir_.Path().string()));
    boost::asio::co_spawn(io_, Collect(watcher_, seen_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    // Collect is normally still suspended in Next() here, so run() would not return by itself.
    // Stopping the context ends it, and the join keeps the thread from using members that are
    // about to be destroyed.
    io_.stop();
    thread_.join();
  }

  // Events (Chmod left out unless asked for) once `count` have arrived.
  std::vector<std::pair<std::uint32_t, std::string>> WaitEvents(std::size_t count,
                                                                bool with_chmod = false) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    // The list is rebuilt on every poll. A timeout is not reported here: the caller gets what has
    // arrived and its own checks on size or content fail. A count of 0 holds at once and gives a
    // snapshot.
    test::WaitUntil([&] {
      out.clear();
      for (const WatchNext& n : seen_->Copy()) {
        if (n.kind != WatchNext::Kind::kEvent) continue;
        if (n.event.ops == kOpChmod && !with_chmod) continue;
        out.emplace_back(n.event.ops, n.event.path);
      }
      return out.size() >= count;
    });
    return out;
  }

  test::ScratchDir dir_;
  // Not watched itself. Both directories are made under the same temporary directory, and files
  // are renamed between them to produce moves in and out.
  test::ScratchDir outside_;
  boost::asio::io_context io_;
  // Keeps run() going even when the reader has finished, as after Close. It is built from io_'s
  // executor, so it has to be declared after io_.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::thread thread_;
};

TEST_F(WatcherTest, ReportsChangesInOrderWithTheirPaths) {
  const std::string a = dir_ / "a.jsonl";
  const std::string b = dir_ / "b.jsonl";
  const std::string c = dir_ / "c.jsonl";
  // Writing no bytes gives no kOpWrite, so the new file accounts for one event only.
  dir_.Write("a.jsonl", "");                 // Create
  dir_.Append("a.jsonl", "x\n");             // Write
  fs::rename(a, b);                          // Rename a, Create b
  fs::rename(b, outside_ / "b.jsonl");       // Rename b
  fs::rename(outside_ / "b.jsonl", c);       // Create c
  fs::remove(c);                             // Remove c
  fs::create_directory(dir_ / "sub.jsonl");  // Create sub.jsonl
  outside_.Write("deep.jsonl", "");
  // The watch is not recursive: a change inside sub.jsonl belongs to a directory that was never
  // added.
  fs::rename(outside_ / "deep.jsonl", dir_ / "sub.jsonl/deep.jsonl");  // not reported

  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {kOpCreate, a}, {kOpWrite, a},  {kOpRename, a}, {kOpCreate, b},
      {kOpRename, b}, {kOpCreate, c}, {kOpRemove, c}, {kOpCreate, dir_ / "sub.jsonl"},
  };
  auto events = WaitEvents(expected.size());
  EXPECT_EQ(events, expected);
}

TEST_F(WatcherTest, ReportsAttributeChanges) {
  const std::string a = dir_.Write("a.jsonl", "");
  // Waits for the creation first, so that the chmod is the one event on top of the counted ones.
  auto before = WaitEvents(1, true).size();
  ::chmod(a.c_str(), 0600);
  auto events = WaitEvents(before + 1, true);
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(), std::make_pair(std::uint32_t{kOpChmod}, a));
}

TEST_F(WatcherTest, ReportsTheDirectoryItselfGoing) {
  const std::string path = dir_.Path().string();
  fs::remove_all(path);
  auto events = WaitEvents(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::make_pair(std::uint32_t{kOpRemove}, path));
  // Only the directory's own last event says that its watch has ended.
  std::vector<WatchNext> all = seen_->Copy();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().event.watch_ended);
  // Written as i + 1 < size so that the last item is left out; with a single event the loop does
  // not run.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_FALSE(all[i].event.watch_ended);
}

// The watch ends once, and the same path added again is watched again.
TEST_F(WatcherTest, DirectoryCreatedAgainCanBeWatchedAgain) {
  const std::string path = dir_.Path().string();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = seen_->Copy().size();
    fs::remove_all(path);
    // In the second round again.jsonl is deleted before its directory, so several events arrive.
    // The wait therefore looks at the last one, and only once the list has grown past its old
    // size.
    ASSERT_TRUE(test::WaitUntil([&] {
      auto all = seen_->Copy();
      return all.size() > before && all.back().event.watch_ended;
    }));
    fs::create_directory(path);
    ASSERT_FALSE(watcher_->Add(path));
    const std::size_t events_before = WaitEvents(0).size();
    dir_.Write("again.jsonl", "");
    auto events = WaitEvents(events_before + 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::make_pair(std::uint32_t{kOpCreate}, dir_ / "again.jsonl"));
    std::size_t ended = 0;
    for (const WatchNext& n : seen_->Copy()) ended += n.event.watch_ended ? 1 : 0;
    // The count covers the whole list: 1 after the first round and 2 after the second. A second
    // ending reported for the same watch would make it too high.
    EXPECT_EQ(ended, static_cast<std::size_t>(round + 1));
  }
}

// Events of one inotify descriptor come in order, so an event from a second
// directory added afterwards proves that nothing came from the first.
TEST_F(WatcherTest, WatchEndsWhenTheDirectoryIsMovedOrDeleted) {
  const std::string path = dir_.Path().string();
  const std::string moved = outside_ / "moved";
  fs::rename(path, moved);
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::uint32_t{kOpRename}, path));
  EXPECT_TRUE(seen_->Copy().at(0).event.watch_ended);

  // Had the watch followed the directory to its new name, this event would be queued ahead of the
  // probe's and take index 1 below.
  outside_.Write("moved/after-move.jsonl", "");  // no longer watched
  fs::create_directory(path);                    // the old path again: not watched
  test::ScratchDir other;
  ASSERT_FALSE(watcher_->Add(other.Path().string()));
  other.Write("probe.jsonl", "");
  events = WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], std::make_pair(std::uint32_t{kOpCreate}, other / "probe.jsonl"));

  // Deletes probe.jsonl and then the directory, which gives events 2 and 3 in that order.
  fs::remove_all(other.Path());
  events = WaitEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], std::make_pair(std::uint32_t{kOpRemove}, other / "probe.jsonl"));
  EXPECT_EQ(events[3], std::make_pair(std::uint32_t{kOpRemove}, other.Path().string()));

  // Same proof for the recreated path: an event from here would come before third's probe and take
  // index 4.
  dir_.Write("recreated.jsonl", "");
  test::ScratchDir third;
  ASSERT_FALSE(watcher_->Add(third.Path().string()));
  third.Write("probe.jsonl", "");
  events = WaitEvents(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4], std::make_pair(std::uint32_t{kOpCreate}, third / "probe.jsonl"));
  fs::remove_all(moved);
}

TEST_F(WatcherTest, CloseEndsTheReader) {
  // Posted to the context so that the descriptor is closed on the thread that reads it. The
  // pending read is then aborted, Next() gives kClosed and Collect sets the flag.
  boost::asio::post(io_, [w = watcher_] { w->Close(); });
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(seen_->mu);
    return seen_->closed;
  }));
}

TEST(WatcherAddTest, AddFailsForAMissingDirectory) {
  // The context is never run: Add calls the kernel directly and needs no reader.
  boost::asio::io_context io;
  auto created = Watcher::Create(io.get_executor());
  ASSERT_FALSE(created.err);
  Error err = created.value->Add("/nonexistent/morla/dir");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "inotify_add_watch /nonexistent/morla/dir: no such file or directory");
}

}  // namespace
}  // namespace morla::diagnosis
