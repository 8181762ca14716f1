#pragma once

// For tests: a fresh database on the test MySQL server named by the
// MORLA_TEST_MYSQL_* variables, opened through this layer.

#include <memory>
#include <string>

#include "pkg/db/database.h"
#include "pkg/db/options.h"
#include "pkg/errors/error.h"

namespace morla::db::testing {

// Options for the test server; the error names the missing variables.
Result<Options> OptionsFromEnv();

class TestDatabase {
 public:
  // Creates a uniquely named database and opens a Database on it. `tune` may
  // change the options (pool limits, log descriptors) before the open.
  static Result<std::unique_ptr<TestDatabase>> Create(void (*tune)(Options&) = nullptr);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const Options& GetOptions() const { return options_; }
  Database& DB() { return *db_; }

  // Runs one statement synchronously on the test database (setup and checks).
  Error Exec(const std::string& sql);
  // The first column of the first row as text ("" when no row, "NULL" for NULL).
  Result<std::string> Scalar(const std::string& sql);

 private:
  TestDatabase() = default;
  std::string name_;
  Options options_;
  std::unique_ptr<Database> admin_;
  std::unique_ptr<Database> db_;
};

}  // namespace morla::db::testing
