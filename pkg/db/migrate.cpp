/*
 * Brings a live table to its TableDef by reading information_schema and issuing only the
 * statements it needs. AutoMigrate first asks whether the table exists; a missing one is made
 * whole by CreateTableSQL. Otherwise it reads columns and indexes into maps, lets Differs pick the
 * columns to alter, and builds each ALTER from ColumnTypeSQL, so created and altered columns are
 * spelled alike. Columns come before unique constraints, which can only name columns that exist.
 */
#include "pkg/db/migrate.h"

#include <map>
#include <optional>
#include <utility>

namespace morla::db {
namespace {

// Doubling a backtick keeps it inside the quoted name: a`b becomes `a``b`.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only hay is folded, so needle must already be lower case.
bool Contains(std::string_view hay, std::string_view needle) {
  return Lower(hay).find(needle) != std::string::npos;
}

// A column as the server describes it.
struct ExistingColumn {
  std::string data_type;
  std::string column_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  std::int64_t size = 0;
  // Stays -1 when the server reports none, which makes Differs skip the comparison.
  std::int64_t precision = -1;
  std::string extra;
};

struct ExistingIndex {
  bool unique = false;
  std::vector<std::string> columns;
};

bool HasDefault(const ExistingColumn& e) {
  // MariaDB writes the text NULL for a nullable column without a default.
  return e.default_value && *e.default_value != "NULL";
}

// A wanted size of 0 or precision of -1 accepts whatever the server has, so a longtext is not
// altered for the length the server reports.
bool Differs(const ColumnDef& want, const ExistingColumn& have) {
  if (Lower(have.data_type) != want.data_type) return true;
  if (Contains(have.column_type, "unsigned") != want.is_unsigned) return true;
  if (want.size > 0 && have.size != want.size) return true;
  if (want.precision >= 0 && have.precision >= 0 && have.precision != want.precision) return true;
  // ColumnDef is nullable by default, but the server reports key columns as NOT NULL; without this
  // every run would alter them.
  bool want_nullable = want.nullable && !want.primary_key;
  if (have.nullable != want_nullable) return true;
  if (Contains(have.extra, "auto_increment") != want.auto_increment) return true;
  // ColumnDef cannot express a default, so any real one counts as a difference; the MODIFY built
  // from ColumnTypeSQL names none and so removes it.
  if (HasDefault(have)) return true;
  return false;
}

}  // namespace

std::string UniqueConstraintName(std::string_view table, std::string_view column) {
  return "uni_" + std::string(table) + "_" + std::string(column);
}

std::string ColumnTypeSQL(const ColumnDef& c) {
  std::string sql = c.data_type;
  // Size wins over precision: varchar with size 255 gives varchar(255), datetime with precision 3
  // gives datetime(3). Precision 0 writes no brackets, which the server takes as no fractional
  // digits.
  if (c.size > 0) {
    sql += "(" + std::to_string(c.size) + ")";
  } else if (c.precision > 0) {
    sql += "(" + std::to_string(c.precision) + ")";
  }
  if (c.is_unsigned) sql += " unsigned";
  if (c.auto_increment) sql += " AUTO_INCREMENT";
  // A key column gets no NOT NULL here because PRIMARY KEY implies it.
  if (!c.nullable && !c.primary_key) sql += " NOT NULL";
  if (c.nullable && c.explicit_null) sql += " NULL";
  return sql;
}

std::string CreateTableSQL(const TableDef& t) {
  std::string sql = "CREATE TABLE " + Quote(t.name) + " (";
  std::string keys;
  bool first = true;
  for (const ColumnDef& c : t.columns) {
    if (!first) sql += ",";
    first = false;
    sql += Quote(c.name) + " " + ColumnTypeSQL(c);
  }
  std::string primary;
  for (const ColumnDef& c : t.columns) {
    if (!c.primary_key) continue;
    if (!primary.empty()) primary += ",";
    primary += Quote(c.name);
  }
  if (!primary.empty()) sql += ",PRIMARY KEY (" + primary + ")";
  for (const ColumnDef& c : t.columns) {
    if (!c.unique) continue;
    sql += ",CONSTRAINT " + Quote(UniqueConstraintName(t.name, c.name)) + " UNIQUE (" +
           Quote(c.name) + ")";
  }
  sql += ")";
  return sql;
}

bool SupportsFractionalSeconds(std::string_view v) {
  if (v.find("MariaDB") != std::string_view::npos) return true;
  if (!v.starts_with("5.")) return true;
  return v.starts_with("5.6.") || v.starts_with("5.7.");
}

// The table is taken by value so that it lives in the coroutine frame across every co_await; db is
// a reference and must outlive the call.
boost::asio::awaitable<Error> AutoMigrate(Database& db, TableDef table,
                                          std::source_location where) {
  std::int64_t tables = 0;
  RowFunc count_tables = [&tables](const Row& row) {
    tables = row.Int(0);
    return Error();
  };
  std::string exists_sql =
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = ? AND table_type = 'BASE TABLE'";
  Args exists_args{Value(table.name)};
  auto exists = co_await db.Query(exists_sql, exists_args, count_tables, where);
  if (exists.err) co_return exists.err;

  if (tables == 0) {
    auto created = co_await db.Exec(CreateTableSQL(table), {}, where);
    co_return created.err;
  }

  std::map<std::string, ExistingColumn> columns;
  RowFunc read_column = [&columns](const Row& row) {
    ExistingColumn c;
    c.data_type = std::string(row.Text(1));
    c.column_type = std::string(row.Text(2));
    c.nullable = row.Text(3) == "YES";
    if (!row.IsNull(4)) c.default_value = std::string(row.Text(4));
    c.size = row.IsNull(5) ? 0 : row.Int(5);
    // NULL comes for types without fractional seconds, and for every column when precision_column
    // is the literal NULL.
    c.precision = row.IsNull(6) ? -1 : row.Int(6);
    c.extra = std::string(row.Text(7));
    // Keyed in lower case, since the server ignores case in column names; the lookup below folds
    // its key likewise.
    columns[Lower(row.Text(0))] = std::move(c);
    return Error();
  };
  // Servers without fractional seconds do not know DATETIME_PRECISION.
  std::string precision_column =
      SupportsFractionalSeconds(db.ServerVersion()) ? "datetime_precision" : "NULL";
  std::string columns_sql =
      "SELECT column_name, data_type, column_type, is_nullable, column_default, "
      "character_maximum_length, " +
      precision_column +
      ", extra FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = ? ORDER BY ordinal_position";
  Args columns_args{Value(table.name)};
  auto listed = co_await db.Query(columns_sql, columns_args, read_column, where);
  if (listed.err) co_return listed.err;

  std::map<std::string, ExistingIndex> indexes;
  RowFunc read_index = [&indexes](const Row& row) {
    ExistingIndex& index = indexes[std::string(row.Text(0))];
    index.unique = row.Int(1) == 0;
    index.columns.push_back(Lower(row.Text(2)));
    return Error();
  };
  std::string indexes_sql =
      "SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE "
      "table_schema = DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index";
  Args indexes_args{Value(table.name)};
  auto indexed = co_await db.Query(indexes_sql, indexes_args, read_index, where);
  if (indexed.err) co_return indexed.err;

  auto primary = indexes.find("PRIMARY");
  bool has_primary = primary != indexes.end();
  std::string prefix = "ALTER TABLE " + Quote(table.name) + " ";
  std::string previous;
  for (const ColumnDef& want : table.columns) {
    auto have = columns.find(Lower(want.name));
    // A key column without the primary key gets it in the same statement,
    // since an auto-increment column must be a key.
    bool add_primary = want.primary_key && !has_primary;
    std::string sql;
    if (have == columns.end()) {
      // The previous column was handled in the round before, so it exists by now and AFTER can
      // name it. With id present and name missing, the new column goes in AFTER `id`.
      sql = prefix + "ADD " + Quote(want.name) + " " + ColumnTypeSQL(want) +
            (previous.empty() ? " FIRST" : " AFTER " + Quote(previous));
    } else if (Differs(want, have->second) || add_primary) {
      sql = prefix + "MODIFY COLUMN " + Quote(want.name) + " " + ColumnTypeSQL(want);
    }
    if (!sql.empty()) {
      if (add_primary) {
        sql += ", ADD PRIMARY KEY (" + Quote(want.name) + ")";
        has_primary = true;
      }
      // Each ALTER takes effect on its own: if a later one fails, earlier changes stay, and the
      // next run compares afresh and goes on from there.
      auto altered = co_await db.Exec(sql, {}, where);
      if (altered.err) co_return altered.err;
    }
    previous = want.name;
  }

  for (const ColumnDef& want : table.columns) {
    if (!want.unique) continue;
    std::string name = UniqueConstraintName(table.name, want.name);
    // Matched by name alone, so a unique index under another name does not stop the constraint
    // from being added.
    if (indexes.contains(name)) continue;
    std::string sql =
        prefix + "ADD CONSTRAINT " + Quote(name) + " UNIQUE (" + Quote(want.name) + ")";
    auto added = co_await db.Exec(sql, {}, where);
    if (added.err) co_return added.err;
  }
  co_return Error();
}

}  // namespace morla::db
