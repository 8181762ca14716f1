#pragma once

// The workflow proxy's metrics: requests, connections to the service opened
// and taken again from the idle pool, and the bytes each way. Made once by the
// owner of the metrics registry and handed over in the proxy's options;
// recording is a relaxed atomic addition.

#include "pkg/metrics/metrics.h"

namespace morla::proxy {

struct ProxyMetrics {
  explicit ProxyMetrics(metrics::Registry& registry)
      : requests(registry.AddCounter("morla_proxy_requests_total",
                                     "Requests taken by the workflow proxy.")),
        upstream_opened(registry.AddCounter("morla_proxy_upstream_connections_opened_total",
                                            "Connections opened to the workflow service.")),
        upstream_reused(
            registry.AddCounter("morla_proxy_upstream_connections_reused_total",
                                "Idle connections to the workflow service used again.")),
        sent_bytes(registry.AddCounter("morla_proxy_upstream_sent_bytes_total",
                                       "Bytes sent to the workflow service.")),
        received_bytes(registry.AddCounter("morla_proxy_upstream_received_bytes_total",
                                           "Bytes received from the workflow service.")) {}
  ProxyMetrics(const ProxyMetrics&) = delete;
  ProxyMetrics& operator=(const ProxyMetrics&) = delete;

  metrics::Counter& requests;
  metrics::Counter& upstream_opened;
  metrics::Counter& upstream_reused;
  metrics::Counter& sent_bytes;
  metrics::Counter& received_bytes;
};

}  // namespace morla::proxy
