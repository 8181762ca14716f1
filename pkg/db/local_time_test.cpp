#include "pkg/db/local_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace morla::db {
namespace {

using namespace std::chrono;

// Switches the process's zone for one test and back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
    LocalZoneChanged();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    LocalZoneChanged();
  }

 private:
  std::optional<std::string> old_;
};

Time Utc(int y, unsigned m, unsigned d, int h, int min, int s = 0, int ms = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s) +
         milliseconds(ms);
}

CivilTime Civil(int y, int m, int d, int h, int min, int s = 0, int us = 0) {
  return CivilTime{y, m, d, h, min, s, us};
}

TEST(LocalTimeTest, ZeroTimeMapsToZeroDatetime) {
  EXPECT_TRUE(IsZero(ToLocal(Time{})));
  EXPECT_EQ(FromLocal(CivilTime{}), Time{});
}

TEST(LocalTimeTest, UtcZoneIsIdentity) {
  ZoneScope zone("UTC");
  EXPECT_EQ(ToLocal(Utc(2026, 3, 29, 1, 30, 5, 120)), Civil(2026, 3, 29, 1, 30, 5, 120000));
  EXPECT_EQ(FromLocal(Civil(2026, 3, 29, 1, 30, 5, 120000)), Utc(2026, 3, 29, 1, 30, 5, 120));
}

TEST(LocalTimeTest, FollowsDaylightSavingChanges) {
  ZoneScope zone("Europe/Berlin");
  struct Case {
    Time utc;
    CivilTime local;
  } cases[] = {
      {Utc(2026, 1, 15, 11, 0), Civil(2026, 1, 15, 12, 0)},                 // CET
      {Utc(2026, 7, 15, 10, 0, 0, 7), Civil(2026, 7, 15, 12, 0, 0, 7000)},  // CEST
      {Utc(2026, 3, 29, 0, 59, 59), Civil(2026, 3, 29, 1, 59, 59)},         // just before the jump
      {Utc(2026, 3, 29, 1, 0), Civil(2026, 3, 29, 3, 0)},                   // just after it
      {Utc(2026, 10, 25, 0, 30), Civil(2026, 10, 25, 2, 30)},               // first 02:30 (CEST)
      {Utc(2026, 10, 25, 2, 0), Civil(2026, 10, 25, 3, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLocal(c.utc), c.local);
    EXPECT_EQ(FromLocal(c.local), c.utc);
  }
  // The second 02:30 of the night clocks go back reads as the first.
  EXPECT_EQ(ToLocal(Utc(2026, 10, 25, 1, 30)), Civil(2026, 10, 25, 2, 30));
  EXPECT_EQ(FromLocal(Civil(2026, 10, 25, 2, 30)), Utc(2026, 10, 25, 0, 30));
  // 02:30 on the night clocks jump never happens; it is read with winter time.
  EXPECT_EQ(FromLocal(Civil(2026, 3, 29, 2, 30)), Utc(2026, 3, 29, 1, 30));
}

TEST(LocalTimeTest, RoundTripsEveryQuarterHourOfAYear) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC"}) {
    ZoneScope zone(name);
    for (Time t = Utc(2026, 1, 1, 0, 0); t < Utc(2027, 1, 1, 0, 0); t += minutes(15)) {
      CivilTime c = ToLocal(t + milliseconds(345));
      Time back = FromLocal(c);
      // Readings in a repeated hour come back as the earlier instant, with the same wall clock.
      EXPECT_EQ(ToLocal(back), c) << name;
      if (back != t + milliseconds(345)) {
        EXPECT_LT(back, t + milliseconds(345)) << name;
      }
      // The same answer as the C library where the reading is unambiguous.
      std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
      struct tm tm {};
      localtime_r(&tt, &tm);
      EXPECT_EQ(c.hour, tm.tm_hour) << name;
      EXPECT_EQ(c.minute, tm.tm_min) << name;
    }
  }
}

}  // namespace
}  // namespace morla::db
