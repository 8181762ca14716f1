/*
 * Checks the exact text the console log produces, from single arguments up to whole entries. The
 * ExplainSQL tests compare returned strings from tables of cases. The others write through a
 * LogCapture descriptor and read the output back, using patterns or partial matches where the
 * date, path or line number varies. Changing a colour, a space or the order of the parts in an
 * entry will therefore fail here.
 */
#include "pkg/db/console_log.h"
#include "pkg/db/log_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace morla::db {
namespace {

using testing::LogCapture;

using namespace std::chrono;

// Builds a Time from local clock fields. ExplainSQL converts back to local time, so the expected
// digits do not depend on the machine's time zone. Milliseconds become microseconds, 89 turning
// into 89000.
Time Local(int y, int m, int d, int h, int min, int s, int ms) {
  CivilTime c{y, m, d, h, min, s, ms * 1000};
  return FromLocal(c);
}

// Besides each kind of value, the cases cover ? inside all three quote styles, a backslash before
// a quote, and a statement with more placeholders than arguments, whose last ? must survive.
TEST(ExplainSQLTest, PutsArgumentsInPlace) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  } cases[] = {
      {"SELECT * FROM `t` WHERE `id` = ? LIMIT 1",
       {Value(std::uint64_t{7})},
       "SELECT * FROM `t` WHERE `id` = 7 LIMIT 1"},
      {"INSERT INTO t (a,b,c,d,e) VALUES (?,?,?,?,?)",
       {Value(std::string("it's")), Value(nullptr), Value(true), Value(false),
        Value(std::int64_t{-3})},
       "INSERT INTO t (a,b,c,d,e) VALUES ('it''s',NULL,true,false,-3)"},
      {"UPDATE t SET at = ?, zero = ?",
       {Value(Local(2026, 3, 4, 5, 6, 7, 89)), Value(Time{})},
       "UPDATE t SET at = '2026-03-04 05:06:07.089', zero = '0000-00-00 00:00:00'"},
      {"SELECT '?', \"?\", `?`, 'a\\'?' , ?",
       {Value(1.5)},
       "SELECT '?', \"?\", `?`, 'a\\'?' , 1.5"},
      {"SELECT ?, ?", {Value(std::string("x"))}, "SELECT 'x', ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExplainSQL(c.sql, c.args), c.want);
}

// The sizes sit on both sides of the limit. After 1023 letters the euro sign would fill bytes 1024
// to 1026 and is dropped whole; after 1021 letters it ends exactly at 1024 and is kept. The marker
// gives the full length in both cases, 1027 and 1025.
TEST(ExplainSQLTest, CutsLongTextsToOneKibibyteWithTheirLength) {
  const std::string kib(1024, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string label;
    std::string text;
    std::string want;
  } cases[] = {
      {"exactly 1 KiB", kib, "'" + kib + "'"},
      {"one byte over", kib + "b", "'" + kib + "'...[truncated, 1025 bytes]"},
      {"10 MiB", std::string(10 << 20, 'x'),
       "'" + std::string(1024, 'x') + "'...[truncated, 10485760 bytes]"},
      // The cut never splits a character: 1023 bytes and a three-byte one that
      // would end past the limit leave the three-byte character out.
      {"UTF-8 at the cut", std::string(1023, 'a') + euro + "z",
       "'" + std::string(1023, 'a') + "'...[truncated, 1027 bytes]"},
      {"UTF-8 ending at the cut", std::string(1021, 'a') + euro + "z",
       "'" + std::string(1021, 'a') + euro + "'...[truncated, 1025 bytes]"},
      // Quotes are doubled after the cut, so the kept bytes are the value's own.
      {"quotes", std::string(1100, '\''),
       "'" + std::string(2048, '\'') + "'...[truncated, 1100 bytes]"},
      {"not UTF-8", std::string(1030, '\x80'),
       "'" + std::string(1024, '\x80') + "'...[truncated, 1030 bytes]"},
  };
  for (const auto& c : cases) {
    // The second argument shows that substitution carries on correctly after a shortened text.
    Args args{Value(c.text), Value(std::int64_t{5})};
    EXPECT_EQ(ExplainSQL("UPDATE t SET v = ? WHERE id = ?", args),
              "UPDATE t SET v = " + c.want + " WHERE id = 5")
        << c.label;
  }
}

TEST(ConsoleLogTest, FailedStatementWithAHugeValueAddsAboutOneKibibyte) {
  LogCapture cap;
  ConsoleLog log(cap.fd(), milliseconds(200));
  const std::string huge(10 << 20, 'h');
  log.Trace(std::source_location::current(), microseconds(10), -1,
            "INSERT INTO t (a,b) VALUES (?,?)", {Value(huge), Value(std::string("small"))},
            Error("Error 1406 (22001): Data too long for column 'a' at row 1"));
  std::string got = cap.Read();
  // The kept 1024 bytes share this bound with the date, colours, file path and error text, so it
  // is loose on purpose.
  EXPECT_LT(got.size(), 2048u);
  // The match runs up to the newline, which proves that the small argument follows the marker and
  // that nothing comes after the SQL.
  EXPECT_NE(
      got.find("VALUES ('" + std::string(1024, 'h') + "'...[truncated, 10485760 bytes],'small')\n"),
      std::string::npos)
      << got.substr(0, 300);
}

TEST(ConsoleLogTest, FailedStatementEntry) {
  LogCapture cap;
  ConsoleLog log(cap.fd(), milliseconds(200));
  // Kept in a variable so that the expected pattern can use the very line number passed to Trace.
  auto here = std::source_location::current();
  log.Trace(here, microseconds(1234), 0, "SELECT a FROM t WHERE id = ?", {Value(std::uint64_t{42})},
            Error("record not found"));
  std::string got = cap.Read();
  // The position is the file's full path.
  std::string pos = "/[^ ]*/pkg/db/console_log_test\\.cpp:" + std::to_string(here.line());
  // The \033 is the escape byte itself, while doubled backslashes belong to the regex. The 1234
  // microseconds must appear as 1.234ms.
  std::regex want("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \033\\[31;1m" + pos +
                  " \033\\[35;1mrecord not found\n\033\\[0m\033\\[33m\\[1\\.234ms\\] "
                  "\033\\[34;1m\\[rows:0\\]\033\\[0m SELECT a FROM t WHERE id = 42\n");
  // regex_match has to cover the whole output, so extra bytes before or after the entry fail too.
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(ConsoleLogTest, SlowStatementEntryAndQuietFastOne) {
  LogCapture cap;
  ConsoleLog log(cap.fd(), milliseconds(200));
  // 150 ms without an error is under the 200 ms threshold, so nothing may be written.
  log.Trace(std::source_location::current(), milliseconds(150), 3, "SELECT 1", {}, Error());
  EXPECT_EQ(cap.Read(), "");
  // 250500 microseconds is over the threshold and must print as 250.500ms; the row count of -1
  // must print as a dash.
  log.Trace(std::source_location::current(), microseconds(250500), -1, "SELECT ?",
            {Value(std::string("a"))}, Error());
  std::string got = cap.Read();
  EXPECT_NE(got.find("\033[33mSLOW SQL >= 200ms\n\033[0m\033[31;1m[250.500ms] \033[33m[rows:-]"
                     "\033[35m SELECT 'a'\033[0m\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.starts_with("\r\n"));
}

TEST(ConsoleLogTest, LayerErrorEntry) {
  LogCapture cap;
  ConsoleLog log(cap.fd(), milliseconds(200));
  log.LayerError(std::source_location::current(), "failed to initialize database, got error x");
  std::string got = cap.Read();
  // Only the end is compared, since the date and position before it vary. The final newline is not
  // in the message, so it must have been added.
  EXPECT_TRUE(
      got.ends_with("\n\033[0m\033[31m[error] \033[0mfailed to initialize database, got error x\n"))
      << got;
}

TEST(ConsoleLogTest, ClientFaultLine) {
  LogCapture cap;
  WriteClientFault(cap.fd(), std::source_location::current(), "closing bad idle connection: EOF");
  // This line has no leading "\r\n" and no colours, and shows the bare file name where Trace shows
  // a path.
  std::regex want(
      "\\[mysql\\] \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} console_log_test\\.cpp:\\d+: "
      "closing bad idle connection: EOF\n");
  std::string got = cap.Read();
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace morla::db
