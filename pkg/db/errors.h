#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace morla::db {

// The error of a lookup that matched no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

inline bool IsRecordNotFound(const Error& err) { return err && err.Text() == kRecordNotFound; }

}  // namespace morla::db
