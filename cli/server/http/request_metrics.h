#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "pkg/metrics/metrics.h"

namespace morla::http {

// The HTTP server's request metrics: requests by route pattern (never the raw
// path), method and status class, their latency by route, and bytes in and
// out. Recording a request takes no lock once its series exist.
class RequestMetrics {
 public:
  // `routes` are the patterns of the route table, in the order of their indexes.
  RequestMetrics(metrics::Registry& registry, std::vector<std::string> routes);

  // One answered request. `route` is the index of the matched route, or
  // kUnmatched when none matched.
  static constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);
  void Record(std::size_t route, boost::beast::http::verb method, unsigned status,
              std::chrono::steady_clock::duration latency, std::uint64_t bytes_in,
              std::uint64_t bytes_out);

 private:
  static constexpr std::size_t kMethods = 8;  // GET HEAD POST PUT DELETE PATCH OPTIONS other
  static constexpr std::size_t kClasses = 5;  // 1xx .. 5xx
  struct Slot {
    std::array<std::atomic<metrics::Counter*>, kMethods * kClasses> requests{};
    metrics::Histogram* latency = nullptr;
  };
  metrics::Counter& Requests(std::size_t slot, std::size_t method, std::size_t cls);

  std::vector<std::string> routes_;  // the table's patterns, then "unmatched"
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& latency_;
  metrics::Counter& bytes_in_;
  metrics::Counter& bytes_out_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex mu_;  // creating a series
};

}  // namespace morla::http
