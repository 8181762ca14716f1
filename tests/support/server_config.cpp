/*
 * Builds the text of a test server's YAML configuration by plain concatenation, section by
 * section. Text values pass through one quoting helper, while numbers and the two extra blocks go
 * in as they are, so those blocks must bring their own indentation and line ends.
 */
#include "tests/support/server_config.h"

namespace morla::test {
namespace {

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Example: a"b\c is written as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ServerConfig::Render() const {
  std::string y;
  y += "server:\n";
  y += "  host: " + Quoted(server_host) + "\n";
  y += "  port: " + std::to_string(server_port) + "\n";
  y += "  rpcPort: " + std::to_string(rpc_port) + "\n";
  // Must stay directly before "mysql:", because its indented lines belong to the section still
  // open here.
  y += server_extra;
  y += "mysql:\n";
  y += "  user: " + Quoted(mysql.user) + "\n";
  y += "  password: " + Quoted(mysql.password) + "\n";
  y += "  host: " + Quoted(mysql.host) + "\n";
  y += "  port: " + std::to_string(mysql.port) + "\n";
  y += "  dbname: " + Quoted(mysql.db) + "\n";
  y += "agent:\n";
  y += "  host: " + Quoted(agent_host) + "\n";
  y += "  port: " + std::to_string(agent_port) + "\n";
  y += "workflowLogDir: " + Quoted(workflow_log_dir) + "\n";
  y += "log:\n";
  y += "  level: " + Quoted(log_level) + "\n";
  y += extra;
  return y;
}

}  // namespace morla::test
