/*
 * Runs the logger against real descriptors, namely temporary files, a pipe and a memfd, and checks
 * the lines that arrive. Most tests create a CapturedLog, log through the public functions and
 * read the file back by its path. The logger is one object for the whole process, so a test that
 * points it at its own descriptor must point it elsewhere before closing that descriptor. The two
 * death tests cover the paths that end the process, in a child process. The last two tests put
 * several writers on one descriptor to show that lines stay whole and none is lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/write.h"

namespace morla::logger {
namespace {

// Points the logger at a fresh temporary file and reads back what was written.
class CapturedLog {
 public:
  // mkstemp replaces the X characters in place, so the path has to be a writable array and is
  // copied to path_ only afterwards. This object owns the descriptor; the logger merely uses its
  // number.
  explicit CapturedLog(const std::string& level) {
    char path[] = "/tmp/morla-logger-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    Init(LoggerConfig{.Level = level, .Output = fd_});
  }
  // The logger is moved back to standard output at level info before the descriptor is closed. In
  // the other order, a record logged in between would go to a closed descriptor, or to whatever
  // file has taken over its number.
  ~CapturedLog() {
    Init(LoggerConfig{});
    close(fd_);
    std::remove(path_.c_str());
  }
  // Opens the file anew on each call. The stream has its own file offset, so reading does not move
  // the position at which the logger writes next.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

// Used with regex_match, so the whole line has to fit. The source part names this file, which
// means a record that reports a position inside the logger itself fails the match.
const std::regex kLine(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) source=" pkg/logger/logger_test\.cpp:\d+" msg=.*)");

// The space after the opening quote belongs to the format that Write produces.
std::string Source(int line) {
  return "source=\" pkg/logger/logger_test.cpp:" + std::to_string(line) + "\"";
}

// The part of a line after the time.
std::string AfterTime(const std::string& line) { return line.substr(line.find(" level=") + 1); }

// Each __LINE__ - 1 refers to the call directly above it, so nothing may be inserted between the
// two lines. "stopped" is written bare, while the messages with spaces are quoted. The error's
// text is joined to the message inside the same msg value and does not become a fifth field.
TEST(LoggerTest, WritesFourFieldsWithCallerPosition) {
  CapturedLog log("info");
  Info("stopped");
  const int info_line = __LINE__ - 1;
  Info("shutting down...");
  Error("failed to start client RPC server: ", "listen tcp :7071: bind: address already in use");
  const int error_line = __LINE__ - 1;
  Error("plain error");
  Error("failed to migrate database: ", morla::Error("table locked"));

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u) << log.Text();
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_EQ(AfterTime(lines[0]), "level=INFO " + Source(info_line) + " msg=stopped");
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"(msg="shutting down...")"));
  EXPECT_EQ(
      AfterTime(lines[2]),
      "level=ERROR " + Source(error_line) +
          R"( msg="failed to start client RPC server: listen tcp :7071: bind: address already in use")");
  EXPECT_THAT(lines[3], ::testing::EndsWith(R"(msg="plain error")"));
  EXPECT_THAT(lines[4], ::testing::EndsWith(R"(msg="failed to migrate database: table locked")"));
}

// In the raw literal, \n and \" are the escaped characters expected in the record, while the real
// line break before the closing parenthesis is the one that ends the record. An unescaped line
// feed in the message would make Lines() return two entries.
TEST(LoggerTest, KeepsEveryRecordOnOneLine) {
  CapturedLog log("info");
  Info("first\nsecond \"quoted\"");
  EXPECT_THAT(log.Text(), ::testing::EndsWith(R"(msg="first\nsecond \"quoted\""
)"));
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(LoggerTest, DebugfFormatsWithCallerPosition) {
  CapturedLog log("debug");
  // The position is captured when the literal is converted to Format, which happens at this call,
  // so the source names this line.
  Debugf("scan %s: %d hosts, %v", "web", 3, morla::Error("one down"));
  const int line = __LINE__ - 1;
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]),
            "level=DEBUG " + Source(line) + R"( msg="scan web: 3 hosts, one down")");
}

// Each round has its own CapturedLog and therefore an empty file, so a record from one level
// cannot count for the next. Warn is 4: it passes the thresholds -4, 0 and 4 and is dropped at 8.
TEST(LoggerTest, WarnWritesAtWarnLevelAndBelow) {
  for (const char* level : {"debug", "info", "warn", "error"}) {
    SCOPED_TRACE(level);
    CapturedLog log(level);
    Warn("directory gone");
    const int line = __LINE__ - 1;
    const auto lines = log.Lines();
    if (std::string(level) == "error") {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
    EXPECT_EQ(AfterTime(lines[0]), "level=WARN " + Source(line) + R"( msg="directory gone")");
  }
}

// A level word and whether debug, info and error records are expected to get through under it.
struct LevelCase {
  std::string word;
  bool debug, info, error;
};

// GoogleTest finds this function by argument-dependent lookup and prints the word for a parameter
// instead of its raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << '"' << c.word << '"'; }

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

// Each record carries a one-letter message, so the letters joined in file order show what passed:
// "dise" at debug, "ise" at info and "e" at warn or error. The "s" comes from the standard channel
// and follows the info setting, without its line feed.
TEST_P(LevelTest, WritesRecordsAtOrAboveTheLevel) {
  const LevelCase& c = GetParam();
  CapturedLog log(c.word);
  Debugf("d");
  Info("i");
  StdPrint("s\n");
  Error("e");
  std::string expected;
  if (c.debug) expected += "d";
  if (c.info) expected += "is";
  if (c.error) expected += "e";
  std::string got;
  // The search runs from the end of the line, and the 4 skips the length of "msg=".
  for (const auto& line : log.Lines()) got += line.substr(line.rfind("msg=") + 4);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(DebugEnabled(), c.debug);
}

// Warn and error expect the same result because this test writes no warn record. The words from
// the empty one onwards are not recognised and behave like info, including "Debug" with a capital
// letter.
INSTANTIATE_TEST_SUITE_P(
    Words, LevelTest,
    ::testing::Values(LevelCase{"debug", true, true, true}, LevelCase{"info", false, true, true},
                      LevelCase{"warn", false, false, true}, LevelCase{"error", false, false, true},
                      LevelCase{"", false, true, true}, LevelCase{"Debug", false, true, true},
                      LevelCase{"trace", false, true, true},
                      LevelCase{"warning", false, true, true},
                      LevelCase{"fatal", false, true, true}));

// Neither case nor surrounding space is normalised: "ERROR" gives info and not error. The result
// for " info" would be the same if spaces were trimmed, so that case fixes the value but does not
// show how it was reached.
TEST(LoggerTest, ParsesLevelWordsExactly) {
  EXPECT_EQ(ParseLogLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLogLevel("warn"), Level::kWarn);
  EXPECT_EQ(ParseLogLevel("error"), Level::kError);
  EXPECT_EQ(ParseLogLevel("ERROR"), Level::kInfo);
  EXPECT_EQ(ParseLogLevel(" info"), Level::kInfo);
}

// The input ends in a line feed and the expected msg does not, because StdPrint removes it before
// the text is rendered. The source is the line of the StdPrint call.
TEST(LoggerTest, StandardChannelBecomesInfoRecordsAfterInit) {
  CapturedLog log("info");
  StdPrint("failed to connect database: dial tcp 127.0.0.1:1: connect: connection refused\n");
  const int line = __LINE__ - 1;
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      AfterTime(lines[0]),
      "level=INFO " + Source(line) +
          R"( msg="failed to connect database: dial tcp 127.0.0.1:1: connect: connection refused")");
}

// A POSIX TZ string and the offset expected at the end of the time. The sign in TZ counts hours
// west of Greenwich, so XYZ-8 is eight hours east and is written +08:00.
struct ZoneCase {
  const char* tz;
  const char* suffix;
};

TEST(LoggerTest, LocalTimeFollowsTZ) {
  const char* old = getenv("TZ");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  for (const ZoneCase& c :
       {ZoneCase{"UTC0", "Z"}, ZoneCase{"XYZ-8", "+08:00"}, ZoneCase{"ABC+5:30", "-05:30"}}) {
    // TZ has to be set before CapturedLog is created, as it is the Init in its constructor that
    // makes the logger read the variable.
    setenv("TZ", c.tz, 1);
    CapturedLog log("info");
    Info("tick");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Skips the 5 characters of "time=" and takes the text up to the first space, which ends the
    // time field.
    const std::string time = lines[0].substr(5, lines[0].find(' ') - 5);
    EXPECT_THAT(time, ::testing::EndsWith(c.suffix)) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The last CapturedLog was destroyed while the test's zone was still in TZ, so another Init is
  // needed to load the restored one.
  Init(LoggerConfig{});
}

// Two threads log 2000 records each. A line cut or mixed with another would fail the pattern or
// change the total of 4000, and the count for one thread shows that neither thread's records stand
// in for the other's.
TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  CapturedLog log("info");
  constexpr int kPerThread = 2000;
  const std::string long_text(300, 'x');
  // Captures by reference, which holds because both threads are joined before the captured locals
  // go out of scope.
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) Info(tag + long_text + " " + std::to_string(i));
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int count_a = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    if (line.find("msg=\"a" + long_text) != std::string::npos) ++count_a;
  }
  EXPECT_EQ(count_a, kPerThread);
}

TEST(LoggerDeathTest, StandardChannelBeforeInitWritesDatedLineToStderr) {
  // The threadsafe style runs the test binary again for the child, so an Init made by earlier
  // tests in this process has no effect there. The pattern is anchored at both ends and allows
  // nothing beyond the one dated line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the logger has no Init
  EXPECT_EXIT(StdFatal("load config failed: open ./config.yaml: no such file or directory"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} load config failed: open "
              "\\./config\\.yaml: no such file or directory\n$");
}

TEST(LoggerDeathTest, FatalWritesErrorRecordAndExits) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the forked child shares the file descriptor
  char path[] = "/tmp/morla-fatal-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EXIT(
      {
        Init(LoggerConfig{.Level = "error", .Output = fd});
        Fatal("failed to start HTTP server: ", "listen tcp :80: bind: permission denied");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_THAT(line, ::testing::HasSubstr("level=ERROR"));
  EXPECT_THAT(line,
              ::testing::EndsWith(
                  R"(msg="failed to start HTTP server: listen tcp :80: bind: permission denied")"));
  close(fd);
  std::remove(path);
}

TEST(LoggerTest, StdDateTimeHasChannelForm) {
  EXPECT_TRUE(std::regex_match(StdDateTime(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

// A record far longer than a pipe takes at once, written while another writer sends
// short lines, into a pipe that is read slowly: every line arrives whole.
TEST(LoggerTest, LongRecordsAreNotSplitByOtherWritersLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Init(LoggerConfig{.Level = "info", .Output = fds[1]});
  std::string out;
  // The reader has to run before the long record is written: once the pipe is full, a writer waits
  // until someone reads. The loop ends when read returns 0, which happens after the write end is
  // closed and the pipe is empty.
  std::thread reader([&] {
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const std::string big(300000, 'x');
  // These lines go straight to WriteWhole on the descriptor the logger is using, so what is tested
  // is that the function keeps its callers apart, not just that logger records do not mix. The
  // record is 300000 bytes, beyond the size up to which a pipe write is atomic.
  std::thread shorts([&] {
    for (int i = 0; i < 2000; ++i) WriteWhole(fds[1], "short\n");
  });
  Info(big);
  shorts.join();
  // The order matters: writers finish, the logger lets go of the pipe, the write end is closed,
  // and only then is the reader joined. Joining it before the close would wait for ever, as read
  // would not see the end. The string out is used again only after that join.
  Init(LoggerConfig{});
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream in(out);
  int short_lines = 0, records = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "short") {
      ++short_lines;
    } else {
      ++records;
      EXPECT_NE(line.find("msg=" + big), std::string::npos) << line.substr(0, 200);
    }
  }
  EXPECT_EQ(short_lines, 2000);
  EXPECT_EQ(records, 1);
}

// Writers at the same moment into a file whose offset the kernel does not guard
// (a memfd, as the tests' log capture uses): no line is written over by another.
TEST(LoggerTest, LinesOfWritersAtTheSameMomentAllArriveInAFile) {
  int fd = memfd_create("morla-log-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // fd and t are captured by value, since t changes with the loop while the thread is running.
    writers.emplace_back([fd, t] {
      const std::string line = "writer " + std::to_string(t) + " " + std::string(50, 'x') + "\n";
      for (int i = 0; i < kLines; ++i) WriteWhole(fd, line);
    });
  }
  for (auto& w : writers) w.join();
  // Seeking to the end gives the file size for the buffer, and pread then reads from offset 0
  // whatever the current position is.
  std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  close(fd);
  // 4 threads with 5000 lines each make 20000 line feeds. The lines are of equal length, so two
  // writes at the same offset would leave one line where there should be two, and the count would
  // fall short.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kThreads * kLines);
}

}  // namespace
}  // namespace morla::logger
