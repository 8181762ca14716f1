#pragma once

// Endpoint: the internal HTTP endpoint through which the other servers of a cluster
// reach the agents registered here (see wire.h for the routes). Requests without
// the cluster secret get 401; the comparison takes the same time whatever the text.
//
// Mutual TLS would go in front of this listener (the HTTP server's TLS options) and
// replace the secret check by the peer certificate's CA; it is not built yet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/server/http/limits.h"
#include "cli/server/http/server.h"
#include "cli/server/service/agents/registry.h"
#include "pkg/errors/error.h"

namespace morla::peers {

struct EndpointOptions {
  std::string host;  // "" for every address
  std::int64_t port = 0;
  std::string secret;
  http::Limits limits;
};

// The internal limits: a request body (a batch of host names) up to 16 MiB.
http::Limits EndpointLimits(const http::Limits& api);

// True when `given` equals `secret`; takes the same time for every `given` of one
// length, and `secret`'s length is not revealed by how long it takes.
bool SecretMatches(std::string_view given, std::string_view secret);

class Endpoint {
 public:
  Endpoint(boost::asio::any_io_executor executor, const agents::Registry& agents,
           EndpointOptions options);

  // Serves until Stop; the error when the port cannot be opened.
  boost::asio::awaitable<Error> Run();
  boost::asio::awaitable<Error> Stop(std::chrono::steady_clock::duration deadline);
  std::optional<boost::asio::ip::tcp::endpoint> Address() const;

 private:
  const agents::Registry& agents_;
  const std::string secret_;
  std::unique_ptr<http::HttpServer> server_;
};

// Scans `hosts` with the agents registered here only, all at once: one result per
// host, in order, each what Registry::ScanHost gives for a host connected here
// ("client not connected" for one that is not).
boost::asio::awaitable<std::vector<Result<protocol::ScanResponse>>> ScanHere(
    const agents::Registry& agents, std::vector<std::string> hosts, protocol::ScanRule rule);

}  // namespace morla::peers
