#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pkg/db/local_time.h"

namespace morla::db {

// One argument of a statement, bound as a parameter (never spliced into the SQL
// text). nullptr is SQL NULL; a Time is written as local wall-clock time.
using Value =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Time>;
using Args = std::vector<Value>;

}  // namespace morla::db
