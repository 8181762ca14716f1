#pragma once

#include <chrono>
#include <cstdint>

namespace morla::db {

using Time = std::chrono::system_clock::time_point;

// A wall-clock reading without a zone, as DATETIME columns hold it.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  bool operator==(const CivilTime&) const = default;
};

// Columns hold local time of this process. The zero time point (the epoch value
// of a default-constructed Time) stands for the zero DATETIME 0000-00-00 00:00:00
// in both directions.
CivilTime ToLocal(Time t);
// A wall clock reading that occurs twice (when clocks go back) gives the earlier
// instant; one that never occurs (when clocks go forward) is read with the offset
// in force before the change.
Time FromLocal(const CivilTime& c);

bool IsZero(const CivilTime& c);

// Tells the conversions that the process's zone changed (after setenv("TZ") and
// tzset(), in tests); cached offsets are dropped on every thread.
void LocalZoneChanged();

}  // namespace morla::db
