/*
 * Turns the outcome of each agent call into a counter increment and a latency observation. The
 * constructor looks up every method and outcome series once and keeps pointers to them, so the
 * registry must outlive this object. RecordCall then only indexes those tables by enum value.
 */
#include "cli/server/service/agents/metrics.h"

#include <string_view>

#include "pkg/protocol/methods.h"

namespace morla::agents {

// An error kind without a case here counts as kError.
CallOutcome OutcomeOf(const Error& err) {
  if (!err) return CallOutcome::kOk;
  switch (err.Kind()) {
    case ErrorKind::kTimeout:
      return CallOutcome::kTimeout;
    case ErrorKind::kClosed:
    case ErrorKind::kUnavailable:  // the request could not be written: the link is gone
      return CallOutcome::kClosed;
    case ErrorKind::kCancelled:
      return CallOutcome::kCancelled;
    default:
      return CallOutcome::kError;
  }
}

LinkMetrics::LinkMetrics(metrics::Registry& registry)
    : opened_(registry.AddCounter("morla_agent_connections_opened_total",
                                  "Agent connections accepted by the listener.")),
      closed_(registry.AddCounter("morla_agent_connections_closed_total",
                                  "Agent connections that have ended.")) {
  auto& calls = registry.AddCounterFamily("morla_agent_calls_total",
                                          "Calls made on agents, by method and outcome.",
                                          {"method", "outcome"});
  auto& latency = registry.AddHistogramFamily(
      "morla_agent_call_duration_seconds",
      "Time from a call on an agent to its answer or failure, by method.", {"method"},
      metrics::LatencyBuckets());
  // Names follow the order of CallMethod; swapping them would mislabel the series without any
  // compile error.
  constexpr std::array<std::string_view, kMethods> kMethodNames{protocol::kMethodOSInfo,
                                                                protocol::kMethodScan};
  // Same rule for CallOutcome: kTimeout is 2, so "timeout" stands third.
  constexpr std::array<std::string_view, kOutcomes> kOutcomeNames{"ok", "error", "timeout",
                                                                  "closed", "cancelled"};
  for (std::size_t m = 0; m < kMethods; ++m) {
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      // Every pair is filled, so RecordCall can dereference without a null check.
      calls_[m][o] = &calls.With({kMethodNames[m], kOutcomeNames[o]});
    }
    latency_[m] = &latency.With({kMethodNames[m]});
  }
}

void LinkMetrics::RecordCall(CallMethod method, const Error& err,
                             std::chrono::steady_clock::duration latency) const {
  const auto m = static_cast<std::size_t>(method);
  // A timed-out scan increments calls_[1][2].
  calls_[m][static_cast<std::size_t>(OutcomeOf(err))]->Inc();
  // Failed calls are observed too; 250 ms is recorded as 0.25.
  latency_[m]->Observe(std::chrono::duration<double>(latency).count());
}

}  // namespace morla::agents
