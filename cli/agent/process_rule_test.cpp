/*
 * Checks the selector against small made-up processes. Selects combines the pid test with the rule
 * test and can count command-line reads, so both the outcome and the laziness of the lookup are
 * covered. The last tests query the prepared pid list and the check for cut names directly.
 */
#include "cli/agent/process_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::agent {
namespace {

struct Proc {
  std::int32_t pid;
  std::string name;
  std::string cmdline;
};

// Tries the pid before the rules; a hit by pid returns without calling the lambda. `cmdline_reads`
// counts the calls and may be null.
bool Selects(const ProcessSelector& s, const Proc& p, int* cmdline_reads = nullptr) {
  if (s.SelectedByPid(p.pid)) return true;
  return s.MatchesRules(p.name, [&]() -> std::string_view {
    if (cmdline_reads) ++*cmdline_reads;
    return p.cmdline;
  });
}

TEST(ProcessSelector, RuleTable) {
  // The set tells near misses apart: two processes share the name java, and javax both extends
  // that name and has kafka in its command line.
  const Proc java_kafka{10, "java", "java -cp kafka.jar kafka.Kafka"};
  const Proc java_zk{11, "java", "java org.apache.zookeeper.Server"};
  const Proc nginx{12, "nginx", "nginx: worker process"};
  const Proc javax{13, "javax", "javax kafka"};

  // The row with 0, -12 and 99 shows that a list of useless ids still counts as a list: only 99 is
  // kept, it matches none of the processes, and the selector does not fall back to selecting all.
  struct Case {
    const char* what;
    std::vector<std::int32_t> pids;
    std::vector<NameRule> rules;
    std::vector<bool> selected;  // java_kafka, java_zk, nginx, javax
  } cases[] = {
      {"neither pids nor rules selects all", {}, {}, {true, true, true, true}},
      {"pids select by id", {11, 12}, {}, {false, true, true, false}},
      {"unknown and non-positive pids select nothing",
       {0, -12, 99},
       {},
       {false, false, false, false}},
      {"name only", {}, {{"java", ""}}, {true, true, false, false}},
      {"name is compared whole and case-sensitively",
       {},
       {{"Java", ""}, {"jav", ""}},
       {false, false, false, false}},
      {"name and keyword", {}, {{"java", "kafka"}}, {true, false, false, false}},
      {"keyword is a substring of the whole command line",
       {},
       {{"java", "-cp kafka"}},
       {true, false, false, false}},
      {"keyword without a name matches any name", {}, {{"", "kafka"}}, {true, false, false, true}},
      {"a rule with neither selects nothing", {}, {{"", ""}}, {false, false, false, false}},
      {"rules and pids add up", {12}, {{"java", "zookeeper"}}, {false, true, true, false}},
      {"any rule suffices", {}, {{"nginx", ""}, {"java", "zookeeper"}}, {false, true, true, false}},
  };
  for (const auto& c : cases) {
    ProcessSelector s(c.pids, c.rules);
    // The order must match the columns of `selected`.
    const Proc* procs[] = {&java_kafka, &java_zk, &nginx, &javax};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Selects(s, *procs[i]), c.selected[i]) << c.what << ": " << procs[i]->cmdline;
    }
  }
}

TEST(ProcessSelector, ReadsTheCommandLineOnlyForKeywordsAndOnce) {
  ProcessSelector s({}, {{"java", "kafka"}, {"java", "zookeeper"}, {"nginx", ""}});
  int reads = 0;
  EXPECT_FALSE(Selects(s, {1, "python", "python kafka"}, &reads));
  // No rule is named python, so no keyword has to be looked for.
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(Selects(s, {2, "nginx", "nginx"}, &reads));
  // The nginx rule has no keyword and matches by name alone.
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(Selects(s, {3, "java", "java zookeeper"}, &reads));
  // Both java rules look for a keyword, kafka in vain and then zookeeper, and share one read.
  EXPECT_EQ(reads, 1);
}

TEST(ProcessSelector, PidsOnlyKeepsTheGivenOrderWithoutDuplicates) {
  ProcessSelector s({30, 10, 30, -1, 20}, {});
  EXPECT_TRUE(s.PidsOnly());
  EXPECT_FALSE(s.SelectsAll());
  EXPECT_EQ(s.Pids(), (std::vector<std::int32_t>{30, 10, 20}));
  // A rule forces the scan to list processes, and two empty lists select all, so neither case is
  // pids-only.
  EXPECT_FALSE(ProcessSelector({1}, {{"x", ""}}).PidsOnly());
  EXPECT_FALSE(ProcessSelector({}, {}).PidsOnly());
}

TEST(ProcessSelector, NeedsFullNameOnlyForCutNamesThatARuleContinues) {
  ProcessSelector s({}, {{"kube-controller-manager", ""}, {"nginx", ""}});
  EXPECT_TRUE(s.NeedsFullName("kube-controller"));
  EXPECT_FALSE(s.NeedsFullName("kube-scheduler"));    // 14 bytes: not cut
  EXPECT_FALSE(s.NeedsFullName("kube-apiserver-x"));  // 16 bytes: impossible
  EXPECT_FALSE(s.NeedsFullName("other-long-name"));   // 15 bytes, no rule continues it
}

}  // namespace
}  // namespace morla::agent
