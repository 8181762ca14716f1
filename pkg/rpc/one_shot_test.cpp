#include "pkg/rpc/one_shot.h"

#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

asio::awaitable<void> WaitOrCancel(std::shared_ptr<OneShot<int>> shot, int* value) {
  *value = co_await shot->Wait(-1);
}

// A waiter whose operation is cancelled ends at once with the value given for that;
// a value completed later is dropped. Cancellation that must leave no trace (total)
// is not honoured: the awaited work may have begun.
TEST(OneShotTest, CancelledWaiterEndsWithItsValue) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  auto shot = std::make_shared<OneShot<int>>();
  int value = 0;
  asio::co_spawn(ctx, WaitOrCancel(shot, &value),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  signal.emit(asio::cancellation_type::total);
  ctx.poll();
  EXPECT_EQ(value, 0);
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_EQ(value, -1);
  EXPECT_FALSE(shot->Complete(5));

  // Completed first: the value comes through and a late cancellation changes nothing.
  ctx.restart();
  auto second = std::make_shared<OneShot<int>>();
  asio::cancellation_signal late;
  asio::co_spawn(ctx, WaitOrCancel(second, &value),
                 asio::bind_cancellation_slot(late.slot(), asio::detached));
  ctx.poll();
  EXPECT_TRUE(second->Complete(7));
  ctx.run();
  EXPECT_EQ(value, 7);
  late.emit(asio::cancellation_type::terminal);

  // Without a slot the wait is a plain one.
  ctx.restart();
  auto third = std::make_shared<OneShot<int>>();
  asio::co_spawn(ctx, WaitOrCancel(third, &value), asio::detached);
  ctx.poll();
  EXPECT_TRUE(third->Complete(9));
  ctx.run();
  EXPECT_EQ(value, 9);
}

}  // namespace
}  // namespace morla::rpc
