#pragma once

// The protection limits of the HTTP server: time limits of a connection, the
// connection cap, the request size limits and the origins allowed to change
// state. Taken from the configuration when the server starts (server.cpp);
// streaming handlers read them through Context::Limits().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morla::http {

// Limits of one request that no setting changes.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;  // request line and header fields
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;

struct Limits {
  using Duration = std::chrono::milliseconds;  // zero: no limit

  // To receive a whole request head, counted from its first byte.
  Duration header_timeout = std::chrono::seconds(60);
  // Between two reads of a request body that the server reads itself.
  Duration body_timeout = std::chrono::seconds(60);
  // Between two writes of an answer that make no progress.
  Duration send_timeout = std::chrono::seconds(60);
  // Waiting for the first byte of a request: a new connection's first request,
  // and each next request of a kept-alive connection.
  Duration idle_timeout = std::chrono::seconds(75);

  // Open HTTP connections at most; 0: no cap. (The setting's automatic value
  // is resolved before it lands here: see AutoMaxConnections.)
  std::size_t max_connections = 0;
  // At the cap, a connection that has waited this long for a request (idle,
  // or still reading its head) may be closed to make room for a new one; a
  // younger one is left alone, so that a client just accepted gets to send.
  Duration evict_after = std::chrono::seconds(1);

  // Request bodies the server reads itself (every route but the streaming ones).
  std::uint64_t max_body_bytes = kMaxBodyBytes;
  // Bodies of requests whose path begins with "/api"; 0: max_body_bytes.
  std::uint64_t max_api_body_bytes = 1 << 20;

  // Origins ("scheme://host[:port]", compared exactly) besides the server's own
  // from which a browser may send state-changing requests.
  std::vector<std::string> allowed_origins;

  // The body limit for a request's decoded path.
  std::uint64_t BodyLimit(std::string_view path) const {
    if (max_api_body_bytes == 0 || path.substr(0, 4) != "/api") return max_body_bytes;
    return max_api_body_bytes < max_body_bytes ? max_api_body_bytes : max_body_bytes;
  }
};

// The automatic connection cap for a process allowed `open_files` descriptors:
// the limit less a reserve for everything else the server opens (agent links,
// database connections, the workflow service's connections, inotify, log and
// workflow files): a quarter of the limit, but at least 1,024 descriptors or
// half of the limit, whichever is less. 1,024 -> 512, 4,096 -> 3,072,
// 20,000 -> 15,000, 1,048,576 -> 786,432. At least 1.
std::size_t AutoMaxConnections(std::uint64_t open_files);

}  // namespace morla::http
