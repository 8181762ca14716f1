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
//   ASSERT_FALSE(s.value->StartServing());
class TestServer {
 public:
  // Fails when the MORLA_TEST_MYSQL_* variables are missing or the database cannot
  // be created; pass with_database=false for tests that need no database.
  static Result<std::unique_ptr<TestServer>> Create(bool with_database = true);

  // Writes config.yaml from `config` and starts the process.
  Error Start();

  // Whether StartServing requires the agent listener to come up. A test that holds the
  // agent port on purpose passes kMayFail: then only the HTTP port is checked and renewed.
  enum class AgentListener { kRequired, kMayFail };

  // Starts the process and waits until it holds its HTTP port and the log shows the agent
  // listener did not fail.
  // The ports come from FreePort(), so another test may take one before the server binds
  // it; then the server is restarted on fresh HTTP and agent ports (agent_port, the
  // workflow destination, is kept). Fails with the server's output after a few attempts.
  Error StartServing(AgentListener agent = AgentListener::kRequired);

  TempDir dir;
  ServerConfig config;
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<ServerProcess> process;

 private:
  TestServer() = default;
};

}  // namespace morla::test
