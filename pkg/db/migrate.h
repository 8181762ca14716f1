#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/db/database.h"
#include "pkg/errors/error.h"

namespace morla::db {

// One column of a table as the program expects it.
struct ColumnDef {
  std::string name;
  std::string data_type;  // lower case: "bigint", "varchar", "longtext", "datetime", ...
  std::int64_t size = 0;  // length of a varchar or char; 0 when it has none
  int precision = -1;     // fractional digits of a datetime; -1 when it has none
  bool is_unsigned = false;
  bool nullable = true;
  bool explicit_null = false;  // write NULL after the type
  bool auto_increment = false;
  bool primary_key = false;
  bool unique = false;  // backed by the constraint uni_<table>_<column>
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // in table order
};

// "uni_" + table + "_" + column.
std::string UniqueConstraintName(std::string_view table, std::string_view column);
// The column's type as written in CREATE TABLE, e.g. "varchar(255) NOT NULL".
std::string ColumnTypeSQL(const ColumnDef& c);
// CREATE TABLE with the columns in order, then the primary key, then the
// unique constraints.
std::string CreateTableSQL(const TableDef& t);
// False for servers without fractional seconds: not MariaDB and a version
// that begins with "5." but not "5.6." or "5.7.".
bool SupportsFractionalSeconds(std::string_view server_version);

// Brings a table to its definition: creates it when it does not exist;
// otherwise adds missing columns, alters columns whose type, size, precision,
// nullability, auto-increment or default differ, and creates missing unique
// constraints. Columns the definition does not know are left alone. Stops at
// the first failing statement and returns its error. The console log names
// `where`, the program's call, as the source of each statement.
boost::asio::awaitable<Error> AutoMigrate(
    Database& db, TableDef table, std::source_location where = std::source_location::current());

}  // namespace morla::db
