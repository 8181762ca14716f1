#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/logger/logger.h"

namespace morla::config {

// The protection settings below take their default when absent or null; 0 turns the
// protection off (no time limit, no cap).
inline constexpr std::int64_t kDefaultHeaderTimeout = 60;  // seconds
inline constexpr std::int64_t kDefaultBodyTimeout = 60;
inline constexpr std::int64_t kDefaultSendTimeout = 60;
inline constexpr std::int64_t kDefaultIdleTimeout = 75;
inline constexpr std::int64_t kAutoMaxConnections = -1;  // derived from the descriptor limit
inline constexpr std::int64_t kDefaultMaxApiBodyBytes = 1 << 20;
inline constexpr std::int64_t kDefaultCallTimeout = 60;
inline constexpr std::int64_t kDefaultMaxFrameBytes = 256ll << 20;
inline constexpr std::int64_t kDefaultMaxConnsPerAddress = 64;
inline constexpr std::int64_t kDefaultMaxLineBytes = 16ll << 20;
inline constexpr std::int64_t kDefaultUpstreamTimeout = 60;
// Time limits of the database client, in seconds.
inline constexpr std::int64_t kDefaultDbConnectTimeout = 10;
inline constexpr std::int64_t kDefaultDbReadTimeout = 60;
inline constexpr std::int64_t kDefaultDbWriteTimeout = 60;
inline constexpr std::int64_t kDefaultSessionIdleTimeout = 12 * 3600;  // seconds
inline constexpr std::int64_t kDefaultLoginAttemptsPerMinute = 10;
inline constexpr std::int64_t kDefaultMaxSessions = 10000;
// Several servers as one: how long a server's claim on its agents lasts without
// renewal, and how often it renews them, in seconds.
inline constexpr std::int64_t kDefaultClusterLeaseSeconds = 15;
inline constexpr std::int64_t kDefaultClusterRenewSeconds = 5;

// A certificate and its private key, PEM files. Both empty: TLS is off.
struct TlsConfig {
  std::string CertFile;
  std::string KeyFile;

  bool operator==(const TlsConfig&) const = default;
};

struct ServerConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t RpcPort = 0;
  // Time limits of an HTTP connection, in seconds: receiving a request head, between two
  // reads of a body, between two writes that make no progress, idle between requests.
  std::int64_t HeaderTimeout = kDefaultHeaderTimeout;
  std::int64_t BodyTimeout = kDefaultBodyTimeout;
  std::int64_t SendTimeout = kDefaultSendTimeout;
  std::int64_t IdleTimeout = kDefaultIdleTimeout;
  // Open HTTP connections at most; further clients wait in the listen backlog.
  // kAutoMaxConnections keeps a reserve of descriptors for agents, the database and inotify.
  std::int64_t MaxConnections = kAutoMaxConnections;
  // Body limit of the JSON API (/api/...); 0 leaves the general request limit.
  std::int64_t MaxApiBodyBytes = kDefaultMaxApiBodyBytes;
  // Origins (scheme://host[:port]) besides the server's own whose browsers may change state.
  std::vector<std::string> AllowedOrigins;
  // HTTPS on the HTTP port (server.tls).
  TlsConfig Tls;
  // GET /metrics and the counting behind it; false leaves both out.
  bool Metrics = true;

  bool operator==(const ServerConfig&) const = default;
};

struct MySQLConfig {
  std::string User;
  std::string Password;
  std::string Host;
  std::int64_t Port = 0;
  std::string DBName;
  // Seconds (0: none): to connect, for each read of an answer, for each write.
  std::int64_t ConnectTimeout = kDefaultDbConnectTimeout;
  std::int64_t ReadTimeout = kDefaultDbReadTimeout;
  std::int64_t WriteTimeout = kDefaultDbWriteTimeout;

  bool operator==(const MySQLConfig&) const = default;
};

// Mutual TLS on the agent port (rpc.tls): the server's certificate and key, and the CA
// that must have signed every agent's certificate. All three or none.
struct RpcTlsConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;
  // An agent is registered under its source address only when its certificate names
  // that address (an IP SAN); true accepts any address from a certificate of the CA.
  bool AllowAnyAddress = false;

  bool operator==(const RpcTlsConfig&) const = default;
};

// The agent link (JSON-RPC over TCP).
struct RpcConfig {
  std::int64_t CallTimeout = kDefaultCallTimeout;      // seconds a call may wait for its answer
  std::int64_t MaxFrameBytes = kDefaultMaxFrameBytes;  // largest frame an agent may send
  std::int64_t MaxConnsPerAddress = kDefaultMaxConnsPerAddress;  // agent connections per source
  RpcTlsConfig Tls;

  bool operator==(const RpcConfig&) const = default;
};

struct DiagnosisConfig {
  std::int64_t MaxLineBytes = kDefaultMaxLineBytes;  // longest log line read, header included

  bool operator==(const DiagnosisConfig&) const = default;
};

// The workflow service that /workflows/ forwards to (named "agent" in the file).
struct AgentConfig {
  std::string Host;
  std::int64_t Port = 0;
  // Seconds: to connect, between two reads of its answer (the wait for the answer's head
  // included), and between two writes to it that make no progress.
  std::int64_t ConnectTimeout = kDefaultUpstreamTimeout;
  std::int64_t ReadTimeout = kDefaultUpstreamTimeout;
  std::int64_t SendTimeout = kDefaultUpstreamTimeout;

  bool operator==(const AgentConfig&) const = default;
};

// A person who logs in: a bcrypt hash of the password ("$2a$", "$2b$" or "$2y$"; a
// plain-text password fails the load) and a role, "viewer" or "admin".
struct AuthUser {
  std::string Name;
  std::string PasswordHash;
  std::string Role;

  bool operator==(const AuthUser&) const = default;
};

// A script's bearer token, known by its SHA-256 only (64 hex digits, lower case once
// loaded).
struct AuthToken {
  std::string Name;
  std::string Sha256;
  std::string Role;

  bool operator==(const AuthToken&) const = default;
};

// Who may call the HTTP API (auth). Without users and tokens every caller may do
// everything, as before.
struct AuthConfig {
  std::vector<AuthUser> Users;
  std::vector<AuthToken> Tokens;
  // Seconds a browser session may stay unused; 0 keeps sessions until logout.
  std::int64_t SessionIdleTimeout = kDefaultSessionIdleTimeout;
  // Failed logins per client address and minute before 429; 0 sets no limit.
  std::int64_t LoginAttemptsPerMinute = kDefaultLoginAttemptsPerMinute;
  // Browser sessions kept at most (the one unused longest makes room); 0 sets no bound.
  std::int64_t MaxSessions = kDefaultMaxSessions;
  // Paths whose GET needs no caller, for scrapers and load balancers: only
  // "/metrics" and "/ready" may be listed.
  std::vector<std::string> PublicPaths;

  bool Enabled() const { return !Users.empty() || !Tokens.empty(); }
  bool operator==(const AuthConfig&) const = default;
};

// Several servers sharing one database (cluster). Without an advertise address the
// server runs alone: no directory writes, no internal listener.
struct ClusterConfig {
  // host:port the other servers reach this one's internal endpoint on.
  std::string Advertise;
  // Where the internal endpoint listens: host:port, or :port for every address;
  // empty means the advertised port on every address.
  std::string Listen;
  // This server's name in the directory; empty: one is made at start.
  std::string InstanceId;
  // The shared secret every internal request carries (never logged).
  std::string Secret;
  std::int64_t LeaseSeconds = kDefaultClusterLeaseSeconds;
  std::int64_t RenewSeconds = kDefaultClusterRenewSeconds;

  bool Enabled() const { return !Advertise.empty(); }
  bool operator==(const ClusterConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  MySQLConfig MySQL;
  AgentConfig Agent;
  RpcConfig Rpc;
  DiagnosisConfig Diagnosis;
  AuthConfig Auth;
  ClusterConfig Cluster;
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

// Loads kConfigFile for the server's start-up; on failure writes "load config failed: <err>"
// through the standard logging channel and exits with status 1. The record is the
// caller's to pass on: nothing in the program reads a global configuration.
Config InitConfig();

}  // namespace morla::config
