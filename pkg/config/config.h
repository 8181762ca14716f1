#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/logger/logger.h"

namespace morla::config {

struct ServerConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t RpcPort = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct MySQLConfig {
  std::string User;
  std::string Password;
  std::string Host;
  std::int64_t Port = 0;
  std::string DBName;

  bool operator==(const MySQLConfig&) const = default;
};

struct AgentConfig {
  std::string Host;
  std::int64_t Port = 0;

  bool operator==(const AgentConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  MySQLConfig MySQL;
  AgentConfig Agent;
  std::string WorkflowLogDir;
  logger::LoggerConfig Log;

  bool operator==(const Config&) const = default;
};

// Path of the configuration file, resolved against the working directory.
inline constexpr const char* kConfigFile = "./config.yaml";

// Decodes YAML text into a record; errors name the line of the fault.
Result<Config> ParseConfig(const std::string& yaml_text);
// Reads and decodes a file; a missing file gives "open <path>: no such file or directory".
Result<Config> LoadConfig(const std::string& path = kConfigFile);

// Loads kConfigFile into the global record; on failure writes "load config failed: <err>"
// through the standard logging channel and exits with status 1.
void InitConfig();

// The loaded record; valid only after InitConfig (or SetGlobalConfig in tests).
const Config& GlobalConfig();
bool ConfigLoaded();
// For tests and tools: publishes a record as if it had been loaded.
void SetGlobalConfig(const Config& config);

}  // namespace morla::config
