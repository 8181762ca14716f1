#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace morla::agent {

// The agent's TLS files: all of cert, key and CA, or none (plain TCP as before).
struct TlsOptions {
  std::string cert_file;  // PEM: the agent's certificate (with its chain)
  std::string key_file;   // PEM: its private key
  std::string ca_file;    // PEM: the CA(s) the server's certificate must chain to
  // The name or address the server's certificate must carry; empty means the
  // server host the agent dials.
  std::string server_name;

  bool Enabled() const { return !cert_file.empty() || !key_file.empty() || !ca_file.empty(); }
  bool operator==(const TlsOptions&) const = default;
};

// One server the agent may dial.
struct ServerAddress {
  std::string host;
  int port = 0;
  bool operator==(const ServerAddress&) const = default;
};

// Everything the agent can be told, from an optional YAML file and the command
// line (the command line wins).
struct AgentOptions {
  // One server, or several separated by commas ("a,b,c"; a YAML list is joined so):
  // the agent tries them in random order and moves on to the next when its
  // connection fails or ends. An entry may carry its own port ("a:7072", "[::1]:7072").
  std::string server_host = "127.0.0.1";
  int server_port = 7071;
  // The name sent with every heartbeat; empty means the host name.
  std::string client_id;
  std::chrono::milliseconds heartbeat_interval{10'000};
  // Reconnect delays: the first after a failure, and the cap of the doubling.
  std::chrono::milliseconds reconnect_min{1'000};
  std::chrono::milliseconds reconnect_max{30'000};
  std::string proc_root = "/proc";
  std::string log_level = "info";
  TlsOptions tls;

  // The servers of server_host, in the order given; an entry without a port of its
  // own has server_port. The error names an empty entry or a bad port.
  Result<std::vector<ServerAddress>> Servers() const;
};

struct ParsedOptions {
  AgentOptions options;
  bool help = false;
  bool version = false;  // --version: print the version and exit
};

// Parses the command line. A `--config FILE` is read first wherever it stands,
// then the other flags override what it set.
Result<ParsedOptions> ParseOptions(int argc, const char* const* argv);

// Applies the keys of a YAML document to `options`. Unknown keys are errors, so
// that a misspelt key does not go unnoticed.
Error ApplyYaml(std::string_view yaml_text, AgentOptions& options);

// "10s", "500ms", "1.5m", "2h", or a plain number of seconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

std::string HelpText(std::string_view program);

}  // namespace morla::agent
