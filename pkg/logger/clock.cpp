#include "pkg/logger/clock.h"

#include <time.h>

#include <atomic>

namespace morla::logger {
namespace {

std::atomic<unsigned> zone_generation{0};

// Writes v as exactly `digits` decimal digits at p; returns the end.
char* PutDigits(char* p, int v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + digits;
}

// "YYYY<sep>MM<sep>DD<mid>HH:MM:SS" into p (19 bytes); returns the end.
char* PutDateTime(char* p, const tm& t, char sep, char mid) {
  p = PutDigits(p, t.tm_year + 1900, 4);
  *p++ = sep;
  p = PutDigits(p, t.tm_mon + 1, 2);
  *p++ = sep;
  p = PutDigits(p, t.tm_mday, 2);
  *p++ = mid;
  p = PutDigits(p, t.tm_hour, 2);
  *p++ = ':';
  p = PutDigits(p, t.tm_min, 2);
  *p++ = ':';
  return PutDigits(p, t.tm_sec, 2);
}

tm LocalTime(time_t t) {
  tm out{};
  localtime_r(&t, &out);
  return out;
}

// localtime_r takes a process-wide lock; within one second the broken-down time and the
// offset cannot change, so each thread keeps the rendering of its last second.
struct SecondCache {
  time_t second = -1;
  unsigned generation = 0;
  char text[32] = {};  // "2025-03-14T09:26:53" then room for ".mmm" and the zone
  char zone[8] = {};   // "+08:00" or "Z"
  std::size_t zone_len = 0;
};

}  // namespace

void ReloadTimeZone() {
  tzset();
  zone_generation.fetch_add(1, std::memory_order_relaxed);
}

void AppendRecordTime(std::string& out) {
  thread_local SecondCache cache;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned generation = zone_generation.load(std::memory_order_relaxed);
  if (ts.tv_sec != cache.second || generation != cache.generation) {
    const tm t = LocalTime(ts.tv_sec);
    PutDateTime(cache.text, t, '-', 'T');
    long off = t.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      cache.zone[0] = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      PutDigits(cache.zone + 1, static_cast<int>(off / 3600 % 100), 2);
      cache.zone[3] = ':';
      PutDigits(cache.zone + 4, static_cast<int>(off / 60 % 60), 2);
      cache.zone_len = 6;
    }
    cache.second = ts.tv_sec;
    cache.generation = generation;
  }
  char buf[40];
  char* p = buf;
  for (int i = 0; i < 19; ++i) *p++ = cache.text[i];
  *p++ = '.';
  p = PutDigits(p, static_cast<int>(ts.tv_nsec / 1000000), 3);
  for (std::size_t i = 0; i < cache.zone_len; ++i) *p++ = cache.zone[i];
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string LocalDateTime() {
  const tm t = LocalTime(time(nullptr));
  char buf[20];
  PutDateTime(buf, t, '/', ' ');
  return std::string(buf, 19);
}

}  // namespace morla::logger
