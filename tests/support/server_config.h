#pragma once

#include <string>

#include "tests/support/mysql.h"

namespace morla::test {

// The values of a config.yaml for a test server. Render() writes every key (text values
// double-quoted, integers plain); a value left empty or 0 is still written, so set what
// the test needs. `extra` is appended verbatim at the end (for odd cases).
struct ServerConfig {
  std::string server_host = "127.0.0.1";
  int server_port = 0;
  int rpc_port = 0;
  MySQLEnv mysql;
  std::string agent_host = "127.0.0.1";
  int agent_port = 0;
  std::string workflow_log_dir;
  std::string log_level = "debug";
  // Lines appended to the server section, each indented by two spaces
  // ("  tls:\n    certFile: ...\n").
  std::string server_extra;
  std::string extra;

  std::string Render() const;
};

}  // namespace morla::test
