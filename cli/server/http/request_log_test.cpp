/*
 * Checks the log formatting helpers against exact expected text, first the duration and quoting
 * functions on their own, then whole lines in both plain and coloured form. It also covers how the
 * client address is chosen from forwarding headers and how mapped IPv4 addresses are printed. The
 * line tests share one sample entry and change only the fields they are about.
 */
#include "cli/server/http/request_log.h"

#include "cli/server/http/context.h"

#include <gtest/gtest.h>
#include <boost/beast/http/message.hpp>

namespace morla::http {
namespace {

using namespace std::chrono_literals;

// The cases sit on the unit boundaries: 1000ns is the first value in microseconds, 999999999ns the
// last in milliseconds, and 60s the first with a minutes part.
TEST(RequestLogTest, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {65s + 300ms, "1m5s"},  // above a minute: whole seconds
      {3601s + 999ms, "1h0m1s"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDuration(out, c.d);
    EXPECT_EQ(out, c.text) << c.d.count();
  }
}

TEST(RequestLogTest, QuotedText) {
  struct Case {
    std::string in;
    std::string_view out;
  } cases[] = {
      {"/ping", R"("/ping")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/x\n\t\r", R"("/x\n\t\r")"},
      {std::string("/\0\x01\x7f", 4), R"("/\x00\x01\x7f")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/\xff", R"("/\xff")"},
      {"/\xc2\xa0", R"("/\u00a0")"},
      {"/\xe2\x80\xa8", R"("/\u2028")"},
      // Unassigned and format characters are not printable either.
      {"/\xcd\xb8", R"("/\u0378")"},
      {"/\xd8\x80", R"("/\u0600")"},
      {"/\xf3\xa0\x80\x81", R"("/\U000e0001")"},
      {"/\xe6\x97\xa5\xf0\x9f\x98\x80", "\"/\xe6\x97\xa5\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuotedText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The text fields are views of string literals, so the returned entry stays valid. The finish time
// is the current one, so tests must derive the expected time from the entry itself.
LogEntry Entry() {
  LogEntry e;
  e.finished = std::chrono::system_clock::now();
  e.status = 200;
  e.latency = 1234567ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/ping";
  return e;
}

TEST(RequestLogTest, LineWithoutColours) {
  LogEntry e = Entry();
  e.raw_query = "x=1";
  std::string out;
  AppendLogLine(out, e, false);
  std::string time;
  // Formatting the same time point through the production helper keeps the expectation independent
  // of the clock and the local time zone.
  AppendLogTime(time, e.finished);
  EXPECT_EQ(out, "[HTTP] " + time +
                     " | 200 |    1.234567ms |       127.0.0.1 | GET      \"/ping?x=1\"\n");

  const std::string errors[] = {"json: unsupported value: NaN", "second"};
  // The entry holds only a span, so the array must live until the line has been built.
  e.errors = errors;
  e.status = 5;
  out.clear();
  AppendLogLine(out, e, false);
  EXPECT_EQ(out, "[HTTP] " + time +
                     " |   5 |    1.234567ms |       127.0.0.1 | GET      \"/ping?x=1\"\n"
                     "Error #01: json: unsupported value: NaN\nError #02: second\n");
}

TEST(RequestLogTest, LineWithColours) {
  LogEntry e = Entry();
  e.status = 404;
  e.method = "DELETE";
  std::string out;
  AppendLogLine(out, e, true);
  // The time stamp contains no " |", so cutting at its first occurrence drops the varying prefix
  // and keeps everything from the status on.
  const std::string tail = out.substr(out.find(" |"));
  EXPECT_EQ(tail,
            " |\033[90;43m 404 \033[0m|    1.234567ms |       127.0.0.1 |\033[97;41m DELETE  "
            "\033[0m \"/ping\"\n");
}

// The first X-Forwarded-For entry wins when the list is valid, with blanks trimmed. A list with an
// entry that is no address is passed over as a whole, even if its first entry is good; then
// X-Real-IP is tried, and last the peer address.
TEST(RequestLogTest, ClientIP) {
  struct Case {
    std::string xff;
    std::string real;
    std::string_view want;
  } cases[] = {
      {"", "", "10.9.9.9"},
      {"203.0.113.7", "", "203.0.113.7"},
      {" 203.0.113.7 , 10.0.0.1", "", "203.0.113.7"},
      {"2001:db8::1, 10.0.0.1", "", "2001:db8::1"},
      {"203.0.113.7, unknown", "198.51.100.2", "198.51.100.2"},
      {"not-an-ip", "", "10.9.9.9"},
      {"", " 198.51.100.2 ", "198.51.100.2"},
      {"", "nope", "10.9.9.9"},
      {",", "", "10.9.9.9"},
  };
  for (const Case& c : cases) {
    boost::beast::http::request_header<> head;
    // An empty case string stands for an absent header, not for a header with an empty value.
    if (!c.xff.empty()) head.set("X-Forwarded-For", c.xff);
    if (!c.real.empty()) head.set("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(head, "10.9.9.9"), c.want) << c.xff << " / " << c.real;
  }
}

TEST(RequestLogTest, IPTextUnmapsIPv4) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(IPText({make_address("::ffff:192.0.2.1"), 1}), "192.0.2.1");
  EXPECT_EQ(IPText({make_address("::1"), 1}), "::1");
}

}  // namespace
}  // namespace morla::http
