#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace morla::db {

class Metrics;

// Where and how to connect. Every value is handed to the client library as a
// separate argument, so no value can change another's meaning; the connection
// always goes over TCP to host:port (an empty host is this machine, 127.0.0.1).
// The password is never written to any log or error text.
struct Options {
  std::string host;
  std::int64_t port = 0;  // 1..65535; anything else fails to connect
  std::string user;
  std::string password;
  std::string database;

  // Pool limits.
  int max_idle = 10;
  int max_open = 100;
  std::chrono::seconds max_lifetime{3600};
  // Threads that run the blocking client calls; each holds at most one
  // connection at a time. 0 means max_open.
  int workers = 0;

  // The layer's console log (failed and slow statements) and the client's
  // connection faults.
  int log_fd = 1;
  int fault_fd = 2;
  std::chrono::milliseconds slow_threshold{200};

  // Time limits of the client library, whole seconds (0: none): to connect
  // (including the server's greeting), and for each read of an answer and each
  // write of a statement. A statement past its limit fails with a lost
  // connection, and the connection is dropped.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};

  // Counts the statements' latency, failures and waits; none when null. It
  // must outlive the Database.
  const Metrics* metrics = nullptr;
};

}  // namespace morla::db
