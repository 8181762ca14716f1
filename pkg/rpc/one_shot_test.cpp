#include "pkg/rpc/one_shot.h"

#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace morla::rpc {
namespace {

namespace asio = boost::asio;

// Counts down when the coroutine frame that holds it goes away.
struct Gone {
  int* count;
  ~Gone() { ++*count; }
};

asio::awaitable<void> WaitOnOwnShot(std::shared_ptr<OneShot<int>> shot, int* gone, int* value) {
  Gone g{gone};
  *value = co_await shot->Wait();
}

asio::awaitable<void> WaitOnOwnEvent(std::shared_ptr<Event> event, int* gone) {
  Gone g{gone};
  co_await event->Wait();
}

// A coroutine that owns the signal it waits on is destroyed with its context;
// otherwise it and everything it holds would leak.
TEST(OneShotTest, WaitersOfAnUnfiredSignalEndWithTheirContext) {
  int gone = 0;
  int value = 0;
  {
    asio::io_context ctx;
    auto shot = std::make_shared<OneShot<int>>();
    auto event = std::make_shared<Event>();
    asio::co_spawn(ctx, WaitOnOwnShot(shot, &gone, &value), asio::detached);
    asio::co_spawn(ctx, WaitOnOwnEvent(event, &gone), asio::detached);
    ctx.poll();  // both run up to their wait and park
    EXPECT_EQ(gone, 0);
    shot.reset();
    event.reset();
  }
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(value, 0);
}

TEST(OneShotTest, CompleteResumesTheWaiterOnce) {
  int gone = 0;
  int value = 0;
  asio::io_context ctx;
  auto shot = std::make_shared<OneShot<int>>();
  asio::co_spawn(ctx, WaitOnOwnShot(shot, &gone, &value), asio::detached);
  ctx.poll();
  EXPECT_TRUE(shot->Complete(7));
  EXPECT_FALSE(shot->Complete(8));
  ctx.run();  // the spawned coroutine's work ends when it returns
  EXPECT_EQ(value, 7);
  EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace morla::rpc
