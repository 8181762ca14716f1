/*
 * Drives LoginLimiter through a clock that moves by hand, so refill times are exact and no test
 * sleeps. The tests cover the wait reported to a refused address, address spellings that share a
 * bucket, the switched-off limiter and the eviction of old entries. LimitKey is also tested alone.
 */
#include "pkg/auth/login_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::auth {
namespace {

using namespace std::chrono_literals;

// Fn's lambda holds a pointer to this object, so the clock must be declared before the limiter and
// outlive it. Adding to now moves time for the limiter at its next call.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  LoginLimiter::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(LoginLimiterTest, TenAMinuteThenRefused) {
  FakeClock clock;
  LoginLimiter limiter({10, 100}, clock.Fn());
  // The clock stands still here, so nothing refills: the tenth Check still sees one token, and the
  // tenth Failed takes it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(limiter.Check("192.0.2.1").allowed) << "attempt " << i + 1;
    limiter.Failed("192.0.2.1");
  }
  LimitVerdict v = limiter.Check("192.0.2.1");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.retry_after, 6s);  // one attempt comes back every 6 seconds
  // Others are not affected.
  EXPECT_TRUE(limiter.Check("192.0.2.2").allowed);
  EXPECT_TRUE(limiter.Check("2001:db8::1").allowed);

  clock.now += 5s;
  // Five seconds return 5/6 of a token, which is not enough for an attempt; the last sixth takes
  // one more second.
  v = limiter.Check("192.0.2.1");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.retry_after, 1s);
  clock.now += 1s;
  EXPECT_TRUE(limiter.Check("192.0.2.1").allowed);
  // This takes the one token that had come back, so the next Check is refused again.
  limiter.Failed("192.0.2.1");
  EXPECT_FALSE(limiter.Check("192.0.2.1").allowed);
  // A full minute later the whole bucket is back and the address forgotten.
  clock.now += 60s;
  EXPECT_TRUE(limiter.Check("192.0.2.1").allowed);
  // The entry was removed by the Check just before, which found the bucket full; no background
  // task does it.
  EXPECT_EQ(limiter.TrackedAddresses(), 0u);
}

TEST(LoginLimiterTest, AddressSpellingsShareOneCount) {
  FakeClock clock;
  LoginLimiter limiter({2, 100}, clock.Fn());
  struct Case {
    std::string first, second;
    bool shared;
  };
  // The rows share one limiter, so each must use networks that no earlier row has counted against.
  const Case cases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"[2001:db8:5:6::1]", "2001:db8:5:6::2", true},
      {"2001:db8:1:3::1", "2001:db8:1:4::1", false},
      {"198.51.100.1", "198.51.100.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    limiter.Failed(c.first);
    // Two failures empty a bucket of two, and the second spelling is refused exactly when it maps
    // to the same key.
    limiter.Failed(c.first);
    EXPECT_FALSE(limiter.Check(c.first).allowed);
    EXPECT_EQ(limiter.Check(c.second).allowed, !c.shared);
  }
}

TEST(LoginLimiterTest, OffWhenZero) {
  LoginLimiter limiter({0, 100});
  for (int i = 0; i < 1000; ++i) limiter.Failed("192.0.2.1");
  EXPECT_TRUE(limiter.Check("192.0.2.1").allowed);
  EXPECT_EQ(limiter.TrackedAddresses(), 0u);
}

TEST(LoginLimiterTest, MemoryIsBounded) {
  FakeClock clock;
  // With one attempt a minute a single failure blocks an address, so being allowed again shows
  // that its entry is gone.
  LoginLimiter limiter({1, 50}, clock.Fn());
  for (int i = 0; i < 10000; ++i) {
    limiter.Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256));
  }
  EXPECT_EQ(limiter.TrackedAddresses(), 50u);
  // The most recent ones are kept.
  EXPECT_FALSE(limiter.Check("10.0.39.15").allowed);  // 9999
  // The first address failed 9999 insertions ago and was evicted, so it counts as new.
  EXPECT_TRUE(limiter.Check("10.0.0.0").allowed);
}

TEST(LimitKeyTest, Forms) {
  EXPECT_EQ(LimitKey("192.0.2.1"), LimitKey("::ffff:192.0.2.1"));
  // The zone is cut off and both addresses share their first 64 bits.
  EXPECT_EQ(LimitKey("fe80::1%eth0"), LimitKey("fe80::2"));
  EXPECT_NE(LimitKey("192.0.2.1"), LimitKey("192.0.2.10"));
  EXPECT_EQ(LimitKey("not an address"), "t:not an address");
}

}  // namespace
}  // namespace morla::auth
