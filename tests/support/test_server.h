#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tests/support/mysql.h"
#include "tests/support/server_config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace morla::test {

// Everything an end-to-end test needs for one server: a temporary working directory,
// free HTTP and agent ports, a workflow log directory (<dir>/workflow-logs), a fresh
// database on the test MySQL server, and the config.yaml that names them.
//
//   auto s = TestServer::Create();            // prepares, does not start
//   ASSERT_FALSE(s.err) << s.err.Text();
//   s.value->config.log_level = "info";       // adjust before Start
//   ASSERT_FALSE(s.value->Start());
//   ASSERT_TRUE(s.value->process->WaitForOutput("http server is running on: "));
class TestServer {
 public:
  // Fails when the MORLA_TEST_MYSQL_* variables are missing or the database cannot
  // be created; pass with_database=false for tests that need no database.
  static Result<std::unique_ptr<TestServer>> Create(bool with_database = true);

  // Writes config.yaml from `config` and starts the process.
  Error Start();

  TempDir dir;
  ServerConfig config;
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<ServerProcess> process;

 private:
  TestServer() = default;
};

}  // namespace morla::test
