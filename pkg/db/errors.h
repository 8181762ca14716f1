#pragma once

#include <charconv>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::db {

// The error of a lookup that matched no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

inline bool IsRecordNotFound(const Error& err) { return err && err.Text() == kRecordNotFound; }

// The error number of a MySQL error ("Error %d (%s): %s" or "Error %d: %s"), or 0
// for any other error.
inline unsigned MySQLErrorNumber(const Error& err) {
  if (!err) return 0;
  std::string_view text = err.Text();
  constexpr std::string_view kPrefix = "Error ";
  if (!text.starts_with(kPrefix)) return 0;
  text.remove_prefix(kPrefix.size());
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size()) return 0;
  if (*end != ' ' && *end != ':') return 0;
  return number;
}

}  // namespace morla::db
