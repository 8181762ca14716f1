#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace morla::test {

// The test MySQL server, from the MORLA_TEST_MYSQL_* variables that the test
// command exports (HOST, PORT, USER, PASSWORD, DB, SOCKET).
struct MySQLEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string db;      // the database to use; TestDatabase sets its own
  std::string socket;  // may be empty
};

// Reads the variables; the error names the missing ones and how to set them.
Result<MySQLEnv> MySQLFromEnv();

// One row of a query result; SQL NULL is std::nullopt.
using Row = std::vector<std::optional<std::string>>;

// A freshly created, uniquely named database on the test server (name
// "<prefix>_<pid>_<counter>_<random>"), dropped again when the object is destroyed.
// Env() describes it, with `db` set to the new name.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create(const std::string& prefix = "morla_t");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const MySQLEnv& Env() const { return env_; }
  const std::string& Name() const { return env_.db; }

  // Runs one statement in this database over a new connection.
  Error Exec(const std::string& sql) const;
  // Runs a query in this database and returns all rows as text.
  Result<std::vector<Row>> Query(const std::string& sql) const;

 private:
  explicit TestDatabase(MySQLEnv env) : env_(std::move(env)) {}
  MySQLEnv env_;
};

}  // namespace morla::test
