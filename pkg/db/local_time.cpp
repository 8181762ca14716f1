#include "pkg/db/local_time.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace morla::db {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Offset from UTC, in seconds, of the local zone at a UTC instant.
std::int64_t OffsetAt(std::int64_t utc) {
  time_t tt = static_cast<time_t>(utc);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Offsets of the local zone one day before and one day after a wall clock
// second (taken as if it were UTC). Zones change their offset at most once in
// such a window, so these two are the only candidates; when they agree the
// conversion is plain arithmetic. The last day looked up is kept per thread,
// because a list of rows usually carries many times of few days.
std::atomic<std::uint64_t> zone_generation{0};

struct DayOffsets {
  std::uint64_t generation = 0;
  std::int64_t day = INT64_MIN;
  std::int64_t before = 0;
  std::int64_t after = 0;
};

const DayOffsets& OffsetsAround(std::int64_t wall) {
  thread_local DayOffsets cache;
  std::int64_t day = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  std::uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (cache.day != day || cache.generation != generation) {
    cache.day = day;
    cache.generation = generation;
    // Taken over the whole day window [day-1, day+2) so that every second of
    // the day shares one answer.
    cache.before = OffsetAt(day * 86400 - 86400);
    cache.after = OffsetAt(day * 86400 + 2 * 86400);
  }
  return cache;
}

}  // namespace

void LocalZoneChanged() { zone_generation.fetch_add(1, std::memory_order_relaxed); }

bool IsZero(const CivilTime& c) { return c.year == 0 && c.month == 0 && c.day == 0; }

CivilTime ToLocal(Time t) {
  if (t == Time{}) return CivilTime{};
  auto secs = std::chrono::floor<seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::int64_t utc = secs.time_since_epoch().count();
  std::int64_t wall = utc + OffsetAt(utc);
  auto day_point = std::chrono::floor<days>(sys_seconds(seconds(wall)));
  std::chrono::year_month_day ymd(day_point);
  std::int64_t in_day = wall - day_point.time_since_epoch().count() * 86400;
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(in_day / 3600);
  c.minute = static_cast<int>(in_day / 60 % 60);
  c.second = static_cast<int>(in_day % 60);
  c.microsecond = static_cast<int>(micros);
  return c;
}

Time FromLocal(const CivilTime& c) {
  if (IsZero(c)) return Time{};
  std::chrono::year_month_day ymd{std::chrono::year(c.year),
                                  std::chrono::month(static_cast<unsigned>(c.month)),
                                  std::chrono::day(static_cast<unsigned>(c.day))};
  std::int64_t wall = sys_days(ymd).time_since_epoch().count() * 86400 +
                      std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 + c.second;
  const DayOffsets& o = OffsetsAround(wall);
  std::int64_t utc;
  if (o.before == o.after) {
    utc = wall - o.before;
  } else {
    // A change of offset near this reading: keep the candidates that really
    // show this wall clock.
    std::int64_t a = wall - o.before;
    std::int64_t b = wall - o.after;
    bool a_ok = OffsetAt(a) == o.before;
    bool b_ok = OffsetAt(b) == o.after;
    if (a_ok && b_ok) {
      utc = a < b ? a : b;
    } else if (b_ok) {
      utc = b;
    } else {
      utc = a;
    }
  }
  return Time(std::chrono::duration_cast<Time::duration>(seconds(utc) +
                                                         std::chrono::microseconds(c.microsecond)));
}

}  // namespace morla::db
