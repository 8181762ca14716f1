#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::proxy {

// Where forwarded workflow requests go: the agent's address as a parsed URL.
struct ProxyTarget {
  std::string text;       // "http://host:port" as formatted from the configuration
  std::string host;       // host to dial: a name, an IPv4 address or an IPv6 address
  std::string port;       // port to dial, in decimal ("80" when the URL names none)
  std::string authority;  // Host header value: host and port as written in the URL
  std::string path;       // the URL's path, normally empty
  std::string query;      // the URL's query, normally empty
};

// Formats "http://%s:%d" from the agent host and port and parses it as a URL.
Result<ProxyTarget> ParseProxyTarget(std::string_view host, std::int64_t port);

}  // namespace morla::proxy
