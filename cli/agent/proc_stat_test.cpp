/*
 * Feeds literal /proc text to the parsers and compares the decoded fields, covering well-formed,
 * truncated and oddly named input. The running system is not read, so results do not depend on the
 * machine.
 */
#include "cli/agent/proc_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::agent {
namespace {

TEST(ParseProcStat, ReadsTheFieldsAScanReports) {
  // Counting from the pid, 300 and 200 are fields 14 and 15, 500000 is field 22 and 20000 is field
  // 24. Their neighbours differ, so a slip by one field shows.
  auto st = ParseProcStat(
      "100 (nginx) S 1 100 100 0 -1 4194560 1000 0 0 0 300 200 0 0 20 0 1 0 500000 104857600 "
      "20000 18446744073709551615 1 1 0 0\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "nginx");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->utime, 300u);
  EXPECT_EQ(st->stime, 200u);
  EXPECT_EQ(st->starttime, 500000u);
  EXPECT_EQ(st->rss, 20000);
}

TEST(ParseProcStat, NameWithBlanksAndParenthesesEndsAtTheLastParenthesis) {
  // Ending the name at the first ')' would leave "a" as the name and read b as the state.
  auto st = ParseProcStat("8 (a) b (c)) Z 1 8 8 0 -1 0 0 0 0 0 7 9 0 0 20 0 1 0 42 0 5 0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) b (c)");
  EXPECT_EQ(st->state, 'Z');
  EXPECT_EQ(st->utime, 7u);
  EXPECT_EQ(st->stime, 9u);
  EXPECT_EQ(st->starttime, 42u);
  EXPECT_EQ(st->rss, 5);
}

TEST(ParseProcStat, RejectsTruncatedOrMalformedText) {
  // In turn: no parentheses in the first two, no closing one in the third, fields that run out
  // before utime, and an x in the place of utime.
  for (const char* text : {"", "100 nginx S 1", "100 (nginx", "100 (nginx) S 1 2 3",
                           "100 (nginx) S 1 1 1 0 -1 0 0 0 0 0 x 200 0 0 20 0 1 0 5 0 7"}) {
    EXPECT_FALSE(ParseProcStat(text)) << text;
  }
}

TEST(StatusName, NamesEveryKernelState) {
  struct Case {
    char state;
    const char* name;
  } cases[] = {{'R', "running"},      {'S', "sleeping"}, {'D', "disk-sleep"}, {'T', "stopped"},
               {'t', "tracing-stop"}, {'Z', "zombie"},   {'X', "dead"},       {'I', "idle"},
               {'P', "parked"},       {'W', "waking"},   {'K', "wake-kill"},  {'?', "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(StatusName(c.state), c.name) << c.state;
}

TEST(ParseGlobals, MemTotalBootTimeUptimeAndLoad) {
  EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\nMemTotal:        8000000 kB\n"), 8000000ull * 1024);
  EXPECT_FALSE(ParseMemTotal("MemTotalX: 5 kB\n"));
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nintr 1 2\nbtime 1700000000\nprocesses 5\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n"));
  EXPECT_DOUBLE_EQ(*ParseUptime("10000.50 19000.00\n"), 10000.5);
  EXPECT_DOUBLE_EQ(*ParseLoadAverage("0.52 0.40 0.30 2/300 999\n"), 0.52);
  EXPECT_FALSE(ParseUptime(""));
}

TEST(AppendCmdline, JoinsArgumentsWithBlanks) {
  // The lengths are explicit because a string built from a plain literal would end at its first
  // NUL. The 19 also counts the literal's own terminator, which is stripped with the other
  // trailing NULs.
  struct Case {
    std::string raw;
    std::string joined;
  } cases[] = {
      {std::string("curl\0-s\0http://x/\0", 19), "curl -s http://x/"},
      {"nginx: master process", "nginx: master process"},  // a rewritten title
      {std::string("a\0\0b\0\0\0", 7), "a  b"},            // empty argument kept
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCmdline(c.raw, out);
    EXPECT_EQ(out, c.joined);
  }
}

TEST(FullProcessName, RestoresNamesTheKernelCut) {
  using namespace std::string_literals;
  EXPECT_EQ(FullProcessName("kube-controller", "/usr/bin/kube-controller-manager\0--v=2\0"s),
            "kube-controller-manager");
  // A title without any NUL is cut at its first blank.
  EXPECT_EQ(FullProcessName("kube-controller", "kube-controller-manager --v=2"s),
            "kube-controller-manager");
  // Shorter names are whole; a first argument that does not continue the name is ignored.
  EXPECT_EQ(FullProcessName("nginx", "/usr/sbin/nginx-debug\0"s), "nginx");
  // This name has exactly 15 bytes, so the first argument is looked at, but "a.out" does not begin
  // with it.
  EXPECT_EQ(FullProcessName("my (weird) proc", "./a.out\0"s), "my (weird) proc");
  EXPECT_EQ(FullProcessName("kube-controller", ""s), "kube-controller");
}

}  // namespace
}  // namespace morla::agent
