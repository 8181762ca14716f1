/*
 * Checks the registry's page in two ways: against the exact expected text, and with
 * CheckExposition, which returns an empty string for a valid page and a message otherwise. The
 * registry tests register metrics, update them, write the page and parse samples back out of it,
 * including while other threads are still updating. The table of cases at the end tests the
 * checker itself, since the other tests rely on its verdict.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pkg/metrics/exposition_check.h"

namespace morla::metrics {
namespace {

TEST(RegistryTest, WritesEachKindInTheTextFormat) {
  Registry r;
  r.AddCounter("morla_things_total", "Things seen.").Inc(3);
  r.AddGauge("morla_level", "A level.\nSecond line \\ here.").Set(-1.5);
  auto& calls = r.AddCounterFamily("morla_calls_total", "Calls.", {"method", "outcome"});
  calls.With({"process.scan", "ok"}).Inc();
  // Created second but written first: a family keeps its series sorted by label values, and "a"
  // sorts before "process.scan". The quote, backslash and line feed must each come out escaped.
  calls.With({"a\"b\\c\nd", "error"}).Inc(2);
  auto& h = r.AddHistogram("morla_wait_seconds", "Waits.", {0.1, 1});
  h.Observe(0.05);
  h.Observe(0.1);  // on a bound: counts in that bucket
  // Above both bounds, so it shows only in +Inf. The buckets accumulate to 2, 2, 3, and the sum is
  // 0.05 + 0.1 + 7 = 7.15.
  h.Observe(7);
  // With false the type line says gauge, and 42.0 is written without a fraction.
  r.AddCallback("morla_read_later", "Read when written.", false, [] { return 42.0; });

  std::string page;
  r.Write(page);
  EXPECT_EQ(page,
            "# HELP morla_things_total Things seen.\n"
            "# TYPE morla_things_total counter\n"
            "morla_things_total 3\n"
            "# HELP morla_level A level.\\nSecond line \\\\ here.\n"
            "# TYPE morla_level gauge\n"
            "morla_level -1.5\n"
            "# HELP morla_calls_total Calls.\n"
            "# TYPE morla_calls_total counter\n"
            "morla_calls_total{method=\"a\\\"b\\\\c\\nd\",outcome=\"error\"} 2\n"
            "morla_calls_total{method=\"process.scan\",outcome=\"ok\"} 1\n"
            "# HELP morla_wait_seconds Waits.\n"
            "# TYPE morla_wait_seconds histogram\n"
            "morla_wait_seconds_bucket{le=\"0.1\"} 2\n"
            "morla_wait_seconds_bucket{le=\"1\"} 2\n"
            "morla_wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "morla_wait_seconds_sum 7.15\n"
            "morla_wait_seconds_count 3\n"
            "# HELP morla_read_later Read when written.\n"
            "# TYPE morla_read_later gauge\n"
            "morla_read_later 42\n");
  EXPECT_EQ(CheckExposition(page), "");
}

TEST(RegistryTest, CountsEveryUpdateFromManyThreads) {
  Registry r;
  auto& c = r.AddCounter("morla_n_total", "n");
  auto& fam = r.AddHistogramFamily("morla_lat_seconds", "lat", {"route"}, LatencyBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 1 and 3 share "/a", 0 and 2 share "/b", so two threads may race to create the same
      // series; With's lock lets one create it and hands both the same reference.
      auto& h = fam.With({t % 2 ? "/a" : "/b"});
      for (int i = 0; i < 100000; ++i) {
        c.Inc();
        h.Observe(0.001 * (i % 7));
      }
    });
  }
  std::string page;
  for (int i = 0; i < 20; ++i) {  // written while the updates run
    page.clear();
    r.Write(page);
    // A page taken in the middle of updates must still hold together: buckets that never decrease
    // and a _count equal to the +Inf bucket.
    ASSERT_EQ(CheckExposition(page), "") << page;
  }
  // The exact totals below hold only once every thread has finished: 4 threads times 100000
  // updates, half of them in each route.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 400000u);
  EXPECT_EQ(fam.With({"/a"}).Read().count + fam.With({"/b"}).Read().count, 400000u);
}

TEST(RegistryTest, ProcessMetricsAreRead) {
  Registry r;
  AddProcessMetrics(r);
  std::string page;
  r.Write(page);
  ASSERT_EQ(CheckExposition(page), "") << page;
  auto value = [&](std::string_view name) {
    // The leading line feed ties the name to the start of a line, so HELP and TYPE lines don't
    // match; the trailing space rules out longer names that begin the same way.
    std::string key = "\n" + std::string(name) + " ";
    auto at = page.find(key);
    EXPECT_NE(at, std::string::npos) << name;
    return std::strtod(page.c_str() + at + key.size(), nullptr);
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_threads"), 1);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // In seconds since the Unix epoch. The test expects the process to have started at most ten
  // minutes ago.
  EXPECT_NEAR(value("process_start_time_seconds"), now, 600);
}

// The count follows the descriptors the process opens and closes.
TEST(RegistryTest, OpenDescriptorsFollowTheProcess) {
  Registry r;
  AddProcessMetrics(r);
  auto open_fds = [&r] {
    std::string page;
    r.Write(page);
    const std::string key = "\nprocess_open_fds ";
    const auto at = page.find(key);
    EXPECT_NE(at, std::string::npos) << page;
    return std::strtod(page.c_str() + at + key.size(), nullptr);
  };
  // A baseline rather than a fixed number, because the process may already hold other descriptors;
  // one that the reading itself opens for a moment would count equally in each reading.
  const double before = open_fds();
  std::vector<int> fds;
  // Needs room for 200 more descriptors under the process limit; beyond it dup returns -1 and the
  // count falls short.
  for (int i = 0; i < 200; ++i) fds.push_back(::dup(2));
  EXPECT_EQ(open_fds(), before + 200);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(open_fds(), before);
}

struct CheckCase {
  const char* what;
  const char* page;
  const char* problem;  // a part of the expected message, or "" for a valid page
};

class CheckExpositionTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckExpositionTest, FindsTheFirstProblem) {
  const CheckCase& c = GetParam();
  const std::string got = CheckExposition(c.page);
  // Valid pages need their own branch: searching for an empty string succeeds in any message, so
  // the find below would pass whatever the checker said.
  if (std::string_view(c.problem).empty()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_NE(got.find(c.problem), std::string::npos) << got;
  }
}

// Each faulty page is kept small so that the intended problem is the first one met; in "split
// family", for example, a sample of a returns after one of b.
INSTANTIATE_TEST_SUITE_P(
    Pages, CheckExpositionTest,
    ::testing::Values(
        CheckCase{"valid", "# HELP a_total x\n# TYPE a_total counter\na_total{x=\"1\"} 1 123\n",
                  ""},
        CheckCase{"no final line feed", "# TYPE a gauge\na 1", "line feed"},
        CheckCase{"empty line", "# TYPE a gauge\n\na 1\n", "empty line"},
        CheckCase{"bad name", "# TYPE a gauge\n1a 1\n", "invalid metric name"},
        CheckCase{"bad value", "# TYPE a gauge\na one\n", "invalid value"},
        CheckCase{"inf spelled lower", "# TYPE a gauge\na inf\n", "invalid value"},
        CheckCase{"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n", "invalid escape"},
        CheckCase{"repeated label", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n", "repeated label"},
        CheckCase{"reserved label", "# TYPE a gauge\na{__x=\"1\"} 1\n", "invalid label name"},
        CheckCase{"type after samples", "a 1\n# TYPE a gauge\n", "after the samples"},
        CheckCase{"second type", "# TYPE a gauge\n# TYPE a gauge\na 1\n", "second TYPE"},
        CheckCase{"counter without _total", "# TYPE a counter\na 1\n", "_total"},
        CheckCase{"split family", "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"y\"} 1\n",
                  "not together"},
        CheckCase{"repeated series", "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n", "repeated"},
        CheckCase{"histogram valid",
                  "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\n"
                  "h_count 2\n",
                  ""},
        CheckCase{"histogram not cumulative",
                  "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 3\n"
                  "h_count 1\n",
                  "not cumulative"},
        CheckCase{"histogram without +Inf",
                  "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 3\nh_count 1\n", "+Inf"},
        CheckCase{"histogram count differs",
                  "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 1\n",
                  "_count differs"},
        CheckCase{"histogram buckets out of order",
                  "# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n"
                  "h_bucket{le=\"+Inf\"} 1\nh_sum 3\nh_count 1\n",
                  "out of order"}),
    [](const auto& info) {
      // GoogleTest wants unique names without spaces or punctuation, so "histogram without +Inf"
      // becomes "histogram_without__Inf". Two descriptions that differ only in punctuation would
      // collide.
      std::string n = info.param.what;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace morla::metrics
