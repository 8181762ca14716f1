#pragma once

// Counters, gauges and histograms, and their text in the Prometheus exposition
// format (version 0.0.4). Updating a metric is a few relaxed atomic operations
// and takes no lock; families with labels take a lock only to find or create a
// series, so callers look a series up once and keep the reference.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morla::metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Bucket upper bounds, ascending, without +Inf (always added).
using Buckets = std::vector<double>;

// Latency buckets in seconds, 100 µs to 60 s.
const Buckets& LatencyBuckets();
// Counts (hosts, records): 1 to 100,000.
const Buckets& CountBuckets();

class Histogram {
 public:
  explicit Histogram(const Buckets& bounds);
  void Observe(double v);
  // Cumulative counts per bound, then +Inf; the sum; the count.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;
  const Buckets& Bounds() const { return bounds_; }

 private:
  Buckets bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Series of one metric told apart by label values, in a fixed label order.
template <class T>
class Family {
 public:
  template <class... Args>
  Family(std::vector<std::string> labels, Args... args)
      : labels_(std::move(labels)), make_([args...] { return std::make_unique<T>(args...); }) {}

  // The series for these label values (as many as the family's labels),
  // created on first use. The reference stays valid for the registry's life.
  T& With(std::initializer_list<std::string_view> values);

  const std::vector<std::string>& Labels() const { return labels_; }
  // Calls f(values, series) for each series, in the order of their values.
  void ForEach(const std::function<void(const std::vector<std::string>&, const T&)>& f) const;

 private:
  std::vector<std::string> labels_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>, std::less<>> series_;
};

// The metrics of one process. Registration happens at start; Write may run
// at any time, concurrently with updates.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  Histogram& AddHistogram(std::string name, std::string help, const Buckets& bounds);
  Family<Counter>& AddCounterFamily(std::string name, std::string help,
                                    std::vector<std::string> labels);
  Family<Gauge>& AddGaugeFamily(std::string name, std::string help,
                                std::vector<std::string> labels);
  Family<Histogram>& AddHistogramFamily(std::string name, std::string help,
                                        std::vector<std::string> labels, const Buckets& bounds);
  // A gauge (or counter) whose value is read when the page is written.
  void AddCallback(std::string name, std::string help, bool counter, std::function<double()> read);

  // Appends the exposition text of every metric, in registration order.
  void Write(std::string& out) const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
  mutable std::mutex mu_;
};

// The metrics of a task that asks a set of hosts (a cluster scan, a topology
// build): how long it took, and how many hosts it asked and how many of them
// failed. `stem` names them: morla_<stem>_duration_seconds,
// morla_<stem>_hosts_asked_total, morla_<stem>_hosts_failed_total; `what`
// words their help texts ("Cluster scans").
class HostTaskMetrics {
 public:
  HostTaskMetrics(Registry& registry, std::string_view stem, std::string_view what);
  HostTaskMetrics(const HostTaskMetrics&) = delete;
  HostTaskMetrics& operator=(const HostTaskMetrics&) = delete;

  void Record(std::chrono::steady_clock::duration took, std::size_t asked,
              std::size_t failed) const;

 private:
  Histogram& duration_;
  Counter& asked_;
  Counter& failed_;
};

// The standard process metrics (resident memory, open descriptors, threads,
// start time, CPU seconds), read from /proc when the page is written.
void AddProcessMetrics(Registry& registry);

// Appends a sample value as the format writes it (integers without a fraction,
// +Inf, -Inf, NaN).
void AppendValue(std::string& out, double v);

// Appends a label value with \, " and line feeds escaped.
void AppendLabelValue(std::string& out, std::string_view v);

template <class T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key(values.begin(), values.end());
  key.resize(labels_.size());
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(std::move(key), make_()).first;
  return *it->second;
}

template <class T>
void Family<T>::ForEach(
    const std::function<void(const std::vector<std::string>&, const T&)>& f) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, series] : series_) f(values, *series);
}

}  // namespace morla::metrics
