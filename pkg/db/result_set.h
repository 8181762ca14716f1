#pragma once

// Internal: the bound result columns of one prepared statement.

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morla::db::detail {

struct Column {
  enum class Kind { kInt, kDouble, kTime, kText };
  Kind kind = Kind::kText;
  bool is_unsigned = false;
  my_bool is_null = 0;
  my_bool error = 0;
  unsigned long length = 0;
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string text;            // buffer for kText; its size is the bound capacity
  mutable std::string digits;  // a number column read as text
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<MYSQL_BIND> binds;
};

}  // namespace morla::db::detail
