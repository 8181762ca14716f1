// Start-up and shutdown of the real morla-server binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace morla::test {
namespace {

using ::testing::HasSubstr;

// Runs the server binary as a child process and judges it from outside: by exit status, stdout,
// stderr, HTTP answers and its /proc entry. The configuration failures start it on a temporary
// directory and expect status 1 with a single line on stderr. The other tests take a server from
// Prepared, change its config before the start where needed, and wait for the signal handlers
// before they send a signal.
const std::regex kRecord(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) source=" [^"]+:\d+" msg=.*)");
const std::regex kStdChannelLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of the logger's records, in order; other lines are left out.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& line : Lines(out)) {
    if (!std::regex_match(line, kRecord)) continue;
    // The value is kept as logged, quotes included, so a record ending in msg="shutting down..."
    // yields "shutting down..." with its quotes, and the expected texts below carry them too.
    msgs.push_back(line.substr(line.find(" msg=") + 5));
  }
  return msgs;
}

// EXPECT is used because ASSERT needs a function returning void; a caller therefore checks the
// pointer itself before using it.
std::unique_ptr<TestServer> Prepared() {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  return std::move(s.value);
}

// Starts the server and waits until it serves HTTP (its start-up records are all
// written then) and waits for signals.
void StartAndWaitRunning(TestServer& s) {
  ASSERT_FALSE(s.StartServing());
  // A signal that arrives before its handler is installed would kill the process by default
  // action, and the tests would not see status 0.
  ASSERT_TRUE(s.process->WaitUntilCatching(SIGTERM)) << "stdout:\n"
                                                     << s.process->Stdout() << "stderr:\n"
                                                     << s.process->Stderr();
  ASSERT_TRUE(s.process->WaitUntilCatching(SIGINT));
}

TEST(StartupTest, MissingConfigFailsWithOneLine) {
  TempDir dir;
  auto p = ServerProcess::Start(dir.Path());
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.value->Wait(), 1);
  const auto err_lines = Lines(p.value->Stderr());
  ASSERT_EQ(err_lines.size(), 1u) << p.value->Stderr();
  std::smatch m;
  // The match keeps iterators into err_lines[0], so that string must outlive m.
  ASSERT_TRUE(std::regex_match(err_lines[0], m, kStdChannelLine)) << err_lines[0];
  EXPECT_EQ(m[1], "load config failed: open ./config.yaml: no such file or directory");
  EXPECT_EQ(p.value->Stdout(), "starting morla-ops server...\n");
}

TEST(StartupTest, BadConfigFailsNamingTheLine) {
  TempDir dir;
  dir.WriteFile("config.yaml", "server:\n  port: 8080\nmysql:\n  port: \"3306\"\n");
  auto p = ServerProcess::Start(dir.Path());
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.value->Wait(), 1);
  const auto err_lines = Lines(p.value->Stderr());
  ASSERT_EQ(err_lines.size(), 1u) << p.value->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err_lines[0], m, kStdChannelLine)) << err_lines[0];
  EXPECT_THAT(m[1].str(), ::testing::StartsWith("load config failed: yaml: line 4: "));
  EXPECT_THAT(m[1].str(), HasSubstr("3306"));
}

// A configuration with auth starts and protects the API (it was refused while unenforced).
TEST(StartupTest, AuthSettingsAreEnforced) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  s->config.extra =
      "auth:\n  tokens:\n    - name: ci\n      sha256: "
      "\"0000000000000000000000000000000000000000000000000000000000000000\"\n      role: viewer\n";
  ASSERT_FALSE(s->StartServing());
  // The request carries no Authorization header, so a server that enforces auth must answer 401.
  auto r = HttpGet(s->config.server_port, "/api/clusters");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 401);
  EXPECT_THAT(s->process->Stdout() + s->process->Stderr(),
              ::testing::Not(HasSubstr("not supported by this version")));
}

TEST(StartupTest, SigtermStopsInOrderWithStatusZero) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  StartAndWaitRunning(*s);
  ASSERT_TRUE(s->process->Signal(SIGTERM));
  EXPECT_EQ(s->process->Wait(), 0) << s->process->Stderr();

  // Read after Wait, so that the last records of the shutdown are included.
  const std::string out = s->process->Stdout();
  const auto lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "starting morla-ops server...");
  for (const auto& line : lines) {
    // Messages skips a line that does not match, so a malformed record would go unnoticed without
    // this check.
    if (line.rfind("time=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
    }
  }
  EXPECT_THAT(out, HasSubstr(R"(level=INFO source=" cli/server/main.cpp:)"));
  const auto msgs = Messages(out);
  ASSERT_GE(msgs.size(), 3u) << out;
  EXPECT_THAT(msgs, ::testing::Contains(R"("start diagnosis watcher")"));
  const auto shutting = std::find(msgs.begin(), msgs.end(), R"("shutting down...")");
  ASSERT_NE(shutting, msgs.end()) << out;
  // The count starts at the first hit, so 1 means once in the whole run; with the stop message
  // required last, the order is fixed too.
  EXPECT_EQ(std::count(shutting, msgs.end(), R"("shutting down...")"), 1);
  EXPECT_EQ(msgs.back(), R"("morla-ops server stopped.")") << out;
}

TEST(StartupTest, FurtherSignalsAreAbsorbed) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  StartAndWaitRunning(*s);
  ASSERT_TRUE(s->process->Signal(SIGINT));
  // The results are ignored because the process may already have exited after the first signal.
  s->process->Signal(SIGINT);
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(), 0) << s->process->Stdout();
  const auto msgs = Messages(s->process->Stdout());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"("shutting down...")"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"("morla-ops server stopped.")"), 1);
}

TEST(StartupTest, WarnLevelDropsInfoRecords) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  s->config.log_level = "warn";
  StartAndWaitRunning(*s);
  ASSERT_TRUE(s->process->Signal(SIGTERM));
  EXPECT_EQ(s->process->Wait(), 0);
  const std::string out = s->process->Stdout();
  EXPECT_THAT(out, ::testing::StartsWith("starting morla-ops server...\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("level=INFO")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("level=DEBUG")));
}

// Reads "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // 14 is the length of "Max open files"; the stream then skips the padding. The limits stay
    // text since either may read "unlimited".
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(StartupTest, RaisesOpenFilesSoftLimitToHard) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 256 or less, a soft limit of 256 would leave nothing to raise.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // inherited by the server
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto s = Prepared();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Start());
  // The child has its own copy of the limits by now, so the test process can take its old ones
  // back.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(s->process->WaitUntilCatching(SIGTERM));
  const auto [soft, hard] = OpenFilesLimits(s->process->Pid());
  EXPECT_EQ(soft, hard);
  // If the limits could not be read, both are empty and equal; this comparison is what fails then.
  EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(), 0);
}

}  // namespace
}  // namespace morla::test
