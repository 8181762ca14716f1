#pragma once

// The agent link's metrics: connections opened and closed, and the calls the
// server makes on agents by method and outcome with their latency. Made once
// by the owner of the metrics registry and handed to the Registry; recording
// is a few relaxed atomic additions on series looked up in advance.

#include <array>
#include <chrono>
#include <cstddef>

#include "pkg/errors/error.h"
#include "pkg/metrics/metrics.h"

namespace morla::agents {

// The calls the server makes on an agent.
enum class CallMethod : std::size_t { kOSInfo, kScan };
// How a call ended: answered, answered with an error (or an answer that does
// not decode), no answer in time, the connection ended, the caller went away.
enum class CallOutcome : std::size_t { kOk, kError, kTimeout, kClosed, kCancelled };

CallOutcome OutcomeOf(const Error& err);

class LinkMetrics {
 public:
  explicit LinkMetrics(metrics::Registry& registry);
  LinkMetrics(const LinkMetrics&) = delete;
  LinkMetrics& operator=(const LinkMetrics&) = delete;

  // A connection admitted by the listener, and its end.
  void ConnectionOpened() const { opened_.Inc(); }
  void ConnectionClosed() const { closed_.Inc(); }
  void RecordCall(CallMethod method, const Error& err,
                  std::chrono::steady_clock::duration latency) const;

 private:
  static constexpr std::size_t kMethods = 2;
  static constexpr std::size_t kOutcomes = 5;
  metrics::Counter& opened_;
  metrics::Counter& closed_;
  std::array<std::array<metrics::Counter*, kOutcomes>, kMethods> calls_{};
  std::array<metrics::Histogram*, kMethods> latency_{};
};

}  // namespace morla::agents
