#pragma once

// The statement metrics of a Database: how long statements take as their
// callers see it, how many fail, and how many wait for a free connection.
// Made once by the owner of the metrics registry and handed over in Options;
// recording is a few relaxed atomic operations.

#include <chrono>

#include "pkg/metrics/metrics.h"

namespace morla::db {

class Metrics {
 public:
  explicit Metrics(metrics::Registry& registry)
      : latency_(registry.AddHistogram(
            "morla_db_statement_duration_seconds",
            "Time from a statement's call to its result, waiting for a connection included.",
            metrics::LatencyBuckets())),
        failures_(registry.AddCounter(
            "morla_db_statement_failures_total",
            "Statements that failed (a query that finds no row is not a failure).")),
        waiting_(registry.AddGauge("morla_db_statements_waiting",
                                   "Statements waiting for a free database connection.")) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Statement(std::chrono::steady_clock::duration took, bool failed) const {
    latency_.Observe(std::chrono::duration<double>(took).count());
    if (failed) failures_.Inc();
  }
  void WaitBegins() const { waiting_.Add(1); }
  void WaitEnds() const { waiting_.Add(-1); }

 private:
  metrics::Histogram& latency_;
  metrics::Counter& failures_;
  metrics::Gauge& waiting_;
};

}  // namespace morla::db
