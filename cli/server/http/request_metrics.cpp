/*
 * Counts answered requests in labelled series and keeps direct pointers to those series, so the
 * usual path avoids a label lookup. The constructor registers the metrics and resolves one latency
 * histogram per route; request counters are resolved on first use under a mutex and then published
 * through atomics. Each recorded request updates one counter and one histogram, plus the byte
 * totals when they are not zero.
 */
#include "cli/server/http/request_metrics.h"

namespace morla::http {

namespace bhttp = boost::beast::http;

namespace {

// The order must match the numbers returned by MethodIndex, since the same index picks both the
// label and the cached counter.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET",    "HEAD",  "POST",    "PUT",
                                                          "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::array<std::string_view, 5> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};

std::size_t MethodIndex(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return 0;
    case bhttp::verb::head:
      return 1;
    case bhttp::verb::post:
      return 2;
    case bhttp::verb::put:
      return 3;
    case bhttp::verb::delete_:
      return 4;
    case bhttp::verb::patch:
      return 5;
    case bhttp::verb::options:
      return 6;
    default:
      return 7;
  }
}

}  // namespace

RequestMetrics::RequestMetrics(metrics::Registry& registry, std::vector<std::string> routes)
    : routes_(std::move(routes)),
      requests_(registry.AddCounterFamily("morla_http_requests_total",
                                          "HTTP requests answered, by route pattern, method and "
                                          "status class.",
                                          {"route", "method", "code"})),
      latency_(registry.AddHistogramFamily(
          "morla_http_request_duration_seconds",
          "Time from a request's head to its logged answer, by route pattern.", {"route"},
          metrics::LatencyBuckets())),
      bytes_in_(registry.AddCounter("morla_http_request_body_bytes_total",
                                    "Request body bytes read by handlers.")),
      bytes_out_(registry.AddCounter("morla_http_response_body_bytes_total",
                                     "Response body bytes of answered requests.")) {
  // This must come before the slots are allocated, so that the extra entry gets a slot too, the
  // last one.
  routes_.emplace_back("unmatched");  // requests no route matched
  slots_ = std::make_unique<Slot[]>(routes_.size());
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    slots_[i].latency = &latency_.With({routes_[i]});
  }
}

metrics::Counter& RequestMetrics::Requests(std::size_t slot, std::size_t method, std::size_t cls) {
  // The cells form a flattened method-by-class table: POST (2) with 4xx (3) is cell 2 * 5 + 3 = 13
  // of 40.
  auto& cell = slots_[slot].requests[method * kClasses + cls];
  if (metrics::Counter* c = cell.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(mu_);
  metrics::Counter* c = &requests_.With({routes_[slot], kMethodNames[method], kClassNames[cls]});
  // The release store pairs with the acquire load above, so a thread that sees the pointer also
  // sees the counter behind it fully set up.
  cell.store(c, std::memory_order_release);
  return *c;
}

void RequestMetrics::Record(std::size_t route, bhttp::verb method, unsigned status,
                            std::chrono::steady_clock::duration latency, std::uint64_t bytes_in,
                            std::uint64_t bytes_out) {
  // With three routes the list has four entries: indexes 0 to 2 stay as they are, while
  // kUnmatched, the largest size_t, falls to slot 3.
  const std::size_t slot = route < routes_.size() - 1 ? route : routes_.size() - 1;
  // A status of 404 gives 404 / 100 - 1 = 3, the "4xx" label. Values outside 100 to 599 are
  // counted as "5xx", which keeps the index in range.
  const std::size_t cls = status >= 100 && status < 600 ? status / 100 - 1 : 4;
  Requests(slot, MethodIndex(method), cls).Inc();
  slots_[slot].latency->Observe(std::chrono::duration<double>(latency).count());
  if (bytes_in != 0) bytes_in_.Inc(bytes_in);
  if (bytes_out != 0) bytes_out_.Inc(bytes_out);
}

}  // namespace morla::http
