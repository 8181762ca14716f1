#pragma once

#include <string>

namespace morla::logger {

// Appends the current local time as RFC 3339 with milliseconds and the zone offset
// ("2025-03-14T09:26:53.589+08:00", or "...Z" at offset zero). Local time follows TZ.
void AppendRecordTime(std::string& out);

// Re-reads the TZ variable and drops every thread's cached rendering of the current second.
void ReloadTimeZone();

// "YYYY/MM/DD HH:MM:SS" of the current local time.
std::string LocalDateTime();

}  // namespace morla::logger
