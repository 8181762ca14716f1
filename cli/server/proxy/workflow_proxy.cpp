/*
 * Builds the proxy from its options: a failed address parse is kept in target_ for TargetError,
 * and PoolOptions passes the idle limit and metrics to the forwarder.
 */
#include "cli/server/proxy/workflow_proxy.h"

#include <utility>

namespace morla::proxy {

namespace {

ForwardingOptions PoolOptions(std::size_t max_idle, const ProxyMetrics* metrics) {
  ForwardingOptions options;
  options.max_idle_per_host = max_idle;
  options.metrics = metrics;
  return options;
}

}  // namespace

WorkflowProxy::WorkflowProxy(WorkflowProxyOptions options)
    : target_(ParseProxyTarget(options.host, options.port)),
      limits_(options.limits),
      forwarder_(PoolOptions(options.max_idle, options.metrics), std::move(options.http_proxy)) {}

}  // namespace morla::proxy
