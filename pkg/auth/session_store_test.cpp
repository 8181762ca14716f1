/*
 * Exercises the in-memory session store through its public calls: ids come from Create and are
 * then looked up, ended singly or ended per user. Where time matters the store reads a clock that
 * the test moves by hand, so hours pass without waiting and the exact moment of expiry can be
 * checked. The last test runs eight threads against one store.
 */
#include "pkg/auth/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morla::auth {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The returned function holds a pointer to this object, so the clock must outlive the store; the
  // tests declare it first, and it is destroyed last.
  SessionStore::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(SessionStoreTest, CreateFindRemove) {
  SessionStore store;
  const std::string id = store.Create("alice", Role::kAdmin);
  EXPECT_EQ(id.size(), 64u);
  auto s = store.Find(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "alice");
  EXPECT_EQ(s->role, Role::kAdmin);
  // This second session is left in place, so the size at the end is 1.
  EXPECT_NE(store.Create("alice", Role::kAdmin), id) << "every login has its own id";
  EXPECT_EQ(store.Size(), 2u);

  // Near misses: wrong lengths (0, 1, 63 and 65), the right length with another value, and the
  // right length with a G, which is no hex digit.
  for (std::string other : {std::string(), std::string("x"), std::string(64, '0'), id.substr(0, 63),
                            id + "0", std::string(id).replace(0, 1, "G")}) {
    EXPECT_FALSE(store.Find(other)) << other;
  }
  EXPECT_TRUE(store.Remove(id));
  EXPECT_FALSE(store.Find(id));
  EXPECT_FALSE(store.Remove(id));
  EXPECT_EQ(store.Size(), 1u);
}

TEST(SessionStoreTest, IdleExpiry) {
  FakeClock clock;
  SessionStore store({std::chrono::seconds(12h), 100}, clock.Fn());
  const std::string kept = store.Create("kept", Role::kViewer);
  const std::string idle = store.Create("idle", Role::kViewer);
  // Use keeps a session alive far beyond 12 hours in all.
  for (int i = 0; i < 5; ++i) {
    // Each step stays below the limit and the hit restarts the count; the other session has been
    // unused for 55 h when the loop ends.
    clock.now += 11h;
    ASSERT_TRUE(store.Find(kept)) << "after " << (i + 1) * 11 << " h";
  }
  EXPECT_FALSE(store.Find(idle));
  clock.now += 12h - 1s;
  EXPECT_TRUE(store.Find(kept));
  // One second more than the step before: idle for exactly the timeout already counts as expired.
  clock.now += 12h;
  EXPECT_FALSE(store.Find(kept));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStoreTest, NoIdleLimitWhenZero) {
  FakeClock clock;
  SessionStore store({0s, 10}, clock.Fn());
  const std::string id = store.Create("a", Role::kViewer);
  clock.now += 24h * 365;
  EXPECT_TRUE(store.Find(id));
}

TEST(SessionStoreTest, BoundEndsTheSessionUnusedLongest) {
  FakeClock clock;
  SessionStore store({12h, 3}, clock.Fn());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(store.Create("u" + std::to_string(i), Role::kViewer));
    // Last uses fall at 0, 1 and 2 s; the lookup below moves the first to 3 s.
    clock.now += 1s;
  }
  ASSERT_TRUE(store.Find(ids[0]));  // now u1 is the one unused longest
  const std::string fourth = store.Create("u3", Role::kViewer);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_TRUE(store.Find(ids[0]));
  EXPECT_FALSE(store.Find(ids[1]));
  EXPECT_TRUE(store.Find(ids[2]));
  EXPECT_TRUE(store.Find(fourth));
}

TEST(SessionStoreTest, RemoveUser) {
  SessionStore store;
  const std::string a1 = store.Create("a", Role::kViewer);
  const std::string a2 = store.Create("a", Role::kViewer);
  const std::string b = store.Create("b", Role::kViewer);
  EXPECT_EQ(store.RemoveUser("a"), 2u);
  EXPECT_FALSE(store.Find(a1));
  EXPECT_FALSE(store.Find(a2));
  EXPECT_TRUE(store.Find(b));
}

TEST(SessionStoreTest, ManyThreadsAtOnce) {
  SessionStore store({12h, 500});
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, &found, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = store.Create("t" + std::to_string(t), Role::kViewer);
        if (auto s = store.Find(id); s && s->name == "t" + std::to_string(t)) ++found;
        // Removes 67 of each thread's 200 sessions; the 1064 others exceed 500, so the bound takes
        // part too.
        if (i % 3 == 0) store.Remove(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.Size(), 500u);
  // A session may be pushed out by the bound between its creation and the lookup,
  // but most are found, each under its own name.
  EXPECT_GT(found.load(), 8 * 200 / 2);
}

}  // namespace
}  // namespace morla::auth
