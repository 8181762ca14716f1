/*
 * Keeps a process's metrics and writes them in the Prometheus text format. The Registry owns the
 * metrics: the Add methods hand out references through which callers update values, and Write
 * later goes through the entries in order of registration. Histograms count into separate buckets
 * and are summed up only when read, which keeps Observe cheap. Values that the system already
 * holds, such as CPU time and open descriptors, are registered as callbacks and fetched while the
 * page is written.
 */
#include "pkg/metrics/metrics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <variant>

namespace morla::metrics {

// Upper bounds in seconds, from 0.1 ms to one minute. They must stay in ascending order, because
// Observe searches them by bisection.
const Buckets& LatencyBuckets() {
  static const Buckets b{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                         0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};
  return b;
}

// Bounds for amounts instead of times, in steps of 1, 2, 5 up to 10000 and then one last step to
// 100000.
const Buckets& CountBuckets() {
  static const Buckets b{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 100000};
  return b;
}

// One counter more than there are bounds: the last one takes what lies above the highest bound,
// the +Inf bucket.
Histogram::Histogram(const Buckets& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bound not below v; NaN lands in +Inf.
  const std::size_t i =
      std::isnan(v) ? bounds_.size()
                    : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                               bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step, so a reader may see the new count before the new sum. One NaN makes
  // the sum NaN from then on.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns bucket counts 2, 0, 3 into 2, 2, 5. The count is taken from the same running total and not
// from a counter of its own, so it equals the +Inf bucket even while other threads observe; the
// sum may be slightly ahead or behind.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// Registers three metrics whose names come from stem: "scan" gives morla_scan_duration_seconds,
// morla_scan_hosts_asked_total and morla_scan_hosts_failed_total. The registry owns them, so it
// must outlive this object.
HostTaskMetrics::HostTaskMetrics(Registry& registry, std::string_view stem, std::string_view what)
    : duration_(registry.AddHistogram(
          "morla_" + std::string(stem) + "_duration_seconds",
          std::string(what) + ": time from start to the last host's answer.", LatencyBuckets())),
      asked_(registry.AddCounter("morla_" + std::string(stem) + "_hosts_asked_total",
                                 std::string(what) + ": hosts asked.")),
      failed_(registry.AddCounter("morla_" + std::string(stem) + "_hosts_failed_total",
                                  std::string(what) + ": hosts whose scan failed.")) {}

void HostTaskMetrics::Record(std::chrono::steady_clock::duration took, std::size_t asked,
                             std::size_t failed) const {
  // The metric is in seconds, so 1500 ms is observed as 1.5.
  duration_.Observe(std::chrono::duration<double>(took).count());
  asked_.Inc(asked);
  failed_.Inc(failed);
}

// Used for sample values and for le bounds. The format has its own spellings for NaN and the
// infinities, so they do not go through to_chars.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Gives the shortest text that reads back as the same double, whatever the locale: 10000 stays
    // 10000 while 100000 becomes 1e+05. That form fits the buffer with room to spare, so the
    // result is not tested for an error.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// Escapes what would break the line: a quote would end the value early, a line feed would end the
// sample, and a backslash would be read as the start of an escape.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

namespace {

// HELP text is not enclosed in quotes, so unlike in a label value a quote is written as it is.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"} with an optional extra label (le) last; nothing when empty.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    // Values are matched to names by position, so there must be at least as many values as names.
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    // Written without escaping: the extra value is a bound or +Inf, neither of which holds a
    // character that needs it.
    out += extra_value;
    out += '"';
  }
  out += '}';
}

// Writes one _bucket line per bound, then +Inf, _sum and _count.
void AppendHistogram(std::string& out, const std::string& name,
                     const std::vector<std::string>& names, const std::vector<std::string>& values,
                     const Histogram& h) {
  // One snapshot serves all lines, so that the buckets and _count agree with each other.
  const Histogram::Snapshot s = h.Read();
  const Buckets& bounds = h.Bounds();
  std::string le;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    le.clear();
    if (i == bounds.size()) {
      le = "+Inf";
    } else {
      AppendValue(le, bounds[i]);
    }
    out += name;
    out += "_bucket";
    AppendLabels(out, names, values, "le", le);
    out += ' ';
    // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
    AppendValue(out, static_cast<double>(s.cumulative[i]));
    out += '\n';
  }
  out += name;
  out += "_sum";
  AppendLabels(out, names, values);
  out += ' ';
  AppendValue(out, s.sum);
  out += '\n';
  out += name;
  out += "_count";
  AppendLabels(out, names, values);
  out += ' ';
  AppendValue(out, static_cast<double>(s.count));
  out += '\n';
}

void AppendSample(std::string& out, const std::string& name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, double v) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  AppendValue(out, v);
  out += '\n';
}

}  // namespace

// One registered metric or family. The variant holds pointers, so a metric stays at its address
// when entries_ grows and the references given out remain valid. type points to a string literal
// and is not owned.
struct Registry::Entry {
  std::string name;
  std::string help;
  const char* type;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>,
               std::unique_ptr<Family<Histogram>>, std::function<double()>>
      metric;
};

// Defined here, where Entry is a complete type, as destroying the owned entries requires.
Registry::Registry() = default;
Registry::~Registry() = default;

// The reference is taken before the pointer is moved into the entry; only ownership moves, not the
// counter. The lock covers the list alone, as the new counter is not yet known to other threads.
// Names are not compared with earlier ones, so register a name once: a second entry would repeat
// its HELP and TYPE lines.
Counter& Registry::AddCounter(std::string name, std::string help) {
  auto m = std::make_unique<Counter>();
  Counter& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "counter", std::move(m)}));
  return ref;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  auto m = std::make_unique<Gauge>();
  Gauge& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "gauge", std::move(m)}));
  return ref;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, const Buckets& bounds) {
  auto m = std::make_unique<Histogram>(bounds);
  Histogram& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "histogram", std::move(m)}));
  return ref;
}

// The whole family is one entry with one HELP and TYPE; labels are the names to which Write later
// pairs the values of each member.
Family<Counter>& Registry::AddCounterFamily(std::string name, std::string help,
                                            std::vector<std::string> labels) {
  auto m = std::make_unique<Family<Counter>>(std::move(labels));
  Family<Counter>& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "counter", std::move(m)}));
  return ref;
}

Family<Gauge>& Registry::AddGaugeFamily(std::string name, std::string help,
                                        std::vector<std::string> labels) {
  auto m = std::make_unique<Family<Gauge>>(std::move(labels));
  Family<Gauge>& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "gauge", std::move(m)}));
  return ref;
}

// Works like the other Add methods, with the bounds handed on to the family.
Family<Histogram>& Registry::AddHistogramFamily(std::string name, std::string help,
                                                std::vector<std::string> labels,
                                                const Buckets& bounds) {
  auto m = std::make_unique<Family<Histogram>>(std::move(labels), bounds);
  Family<Histogram>& ref = *m;
  std::lock_guard lock(mu_);
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "histogram", std::move(m)}));
  return ref;
}

// counter only selects the TYPE word. read runs inside Write with mu_ held, so it must not call
// the registry, and a slow one delays both the page and new registrations. What it captures has to
// live as long as the registry.
void Registry::AddCallback(std::string name, std::string help, bool counter,
                           std::function<double()> read) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), counter ? "counter" : "gauge", std::move(read)}));
}

// Appends to out without clearing it. The lock keeps the list of entries fixed during the pass,
// but metrics can still be updated meanwhile, so the page is not a snapshot of one moment.
void Registry::Write(std::string& out) const {
  static const std::vector<std::string> kNone;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    out += "# HELP ";
    out += e->name;
    out += ' ';
    AppendHelp(out, e->help);
    out += "\n# TYPE ";
    out += e->name;
    out += ' ';
    out += e->type;
    out += '\n';
    // The variant's type selects the writer: a single metric gives samples without labels, a
    // family one set per member. if constexpr is needed because m has a different type in each
    // case and the other branches would not compile for it.
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, std::unique_ptr<Counter>>) {
            AppendSample(out, e->name, kNone, kNone, static_cast<double>(m->Value()));
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Gauge>>) {
            AppendSample(out, e->name, kNone, kNone, m->Value());
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Histogram>>) {
            AppendHistogram(out, e->name, kNone, kNone, *m);
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<Counter>>>) {
            m->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
              AppendSample(out, e->name, m->Labels(), values, static_cast<double>(c.Value()));
            });
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<Gauge>>>) {
            m->ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
              AppendSample(out, e->name, m->Labels(), values, g.Value());
            });
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<Histogram>>>) {
            m->ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
              AppendHistogram(out, e->name, m->Labels(), values, h);
            });
          } else {
            // An empty function is written as 0, since calling it would throw.
            AppendSample(out, e->name, kNone, kNone, m ? m() : 0.0);
          }
        },
        e->metric);
  }
}

namespace {

// Fields of /proc/self/stat after the command name, which may hold spaces.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last parenthesis is the one that closes the name, as the name may contain some itself: in
  // "7 (a) b) S 1" the fields start at S.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of the file)
}

// Takes the field number as the proc manual counts it, from 1. Field 3 is at index 0, so field 14
// is fields[11]. A number below 3 wraps around to a huge index and gives 0, like a missing field
// or an unreadable file. Each call reads the file again.
double StatField(std::size_t file_field) {
  const auto fields = StatFields();
  const std::size_t i = file_field - 3;
  if (i >= fields.size()) return 0;
  return std::strtod(fields[i].c_str(), nullptr);
}

// Finds the btime line, the boot time in seconds since the epoch; 0 if there is none.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Drops the rest of the line so that the next read begins at a key.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double OpenDescriptors() {
  // Linux 6.2 and later give the count as the directory's size: reading ten
  // thousand entries would take the page tens of milliseconds.
  struct stat st {};
  // Kernels without this feature report size 0, which leads to the count by hand below.
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out the entries "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The walk itself holds one descriptor open, which is listed too; the stat way above opens none.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

// Registers the usual process_* metrics; call it once per registry. The callbacks capture ticks,
// page and start by value because they run long after this function has returned.
void AddProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Computed once, as it does not change. Field 22 is the start in clock ticks after boot: 25000
  // at 100 ticks per second is 250 seconds after the boot time.
  const double start = BootTime() + StatField(22) / ticks;
  // Fields 14 and 15 are user and system time in ticks: 300 and 200 at 100 ticks per second give 5
  // seconds.
  registry.AddCallback("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                       true, [ticks] { return (StatField(14) + StatField(15)) / ticks; });
  // Field 24 counts pages, hence the factor; field 23, used for the virtual size, is already in
  // bytes.
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", false,
                       [page] { return StatField(24) * page; });
  registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", false,
                       [] { return StatField(23); });
  registry.AddCallback("process_open_fds", "Number of open file descriptors.", false,
                       OpenDescriptors);
  // Asked anew for each page, so a limit changed at run time shows up.
  registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", false,
                       [] { return static_cast<double>(sysconf(_SC_OPEN_MAX)); });
  registry.AddCallback("process_threads", "Number of OS threads in the process.", false,
                       [] { return StatField(20); });
  registry.AddCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", false,
                       [start] { return start; });
}

}  // namespace morla::metrics
