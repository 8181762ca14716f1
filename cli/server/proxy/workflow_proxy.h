#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/server/proxy/environment.h"
#include "cli/server/proxy/exchange.h"
#include "cli/server/proxy/forwarding_client.h"
#include "cli/server/proxy/target.h"
#include "pkg/errors/error.h"

namespace morla::proxy {

struct WorkflowProxyOptions {
  // The workflow service's address; formatted as "http://host:port" and parsed once.
  std::string host;
  std::int64_t port = 0;
  ProxyLimits limits;
  // Idle connections kept open to the service for reuse.
  std::size_t max_idle = 2;
  // The HTTP proxy the requests go through (HTTP_PROXY and NO_PROXY of the environment).
  ProxySettings http_proxy;
  // Counts the requests, the connections to the service and their bytes; none
  // when null. It must outlive the proxy.
  const ProxyMetrics* metrics = nullptr;
};

// Forwards requests under /workflows/ to the workflow service: one object for the
// server's life, holding the service's address, the time limits and the pool of
// connections to the service. Safe for concurrent use.
class WorkflowProxy {
 public:
  explicit WorkflowProxy(WorkflowProxyOptions options);
  WorkflowProxy(const WorkflowProxy&) = delete;
  WorkflowProxy& operator=(const WorkflowProxy&) = delete;

  // Why the service's address does not parse; no error when it does. Requests are
  // not forwarded then.
  const Error& TargetError() const { return target_.err; }

  // Serves one request whose head `head` has read from `client` (see ServeProxy).
  // Only with a parsed target.
  template <class Stream>
  boost::asio::awaitable<Served<Stream>> Serve(ClientSide<Stream> client, HeadParser&& head) {
    return ServeProxy(forwarder_, target_.value, std::move(client), std::move(head), limits_);
  }

  // Closes the idle connections to the service and keeps none from now on.
  void Stop() { forwarder_.Stop(); }

  ForwardingClient& Forwarder() { return forwarder_; }

 private:
  Result<ProxyTarget> target_;
  ProxyLimits limits_;
  ForwardingClient forwarder_;
};

}  // namespace morla::proxy
