/*
 * Runs the HTTP server over real connections and checks the bytes, statuses, headers and log text
 * that come out. The ServerTest cases share one running server, while the stop, start and
 * missing-index cases build their own because they end it or need another setup. Requests go
 * through the Client and Request helpers to routes added by InstallWithTestRoutes. The release
 * mode, the logger setup and the two g_slow flags outlive a single test, so a test that changes
 * them has to set them back or clear them before use.
 */
#include "cli/server/http/server.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/server/http/handler/common.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/test_server.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
using testing::Client;
using ::testing::HasSubstr;
using testing::kTestIndex;
using ::testing::Not;
using testing::Reply;
using testing::Request;
using testing::ServerFixture;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The expected body wherever the server falls back to the index page, which it does with status
// 200 for unknown paths outside /api.
const std::string kPage(kTestIndex);
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A handler that stays in progress until the test lets it go.
std::atomic<bool> g_slow_entered{false};
// Both flags keep their values after a test, so the tests that use /t/slow clear them before they
// build a server. A release flag left true would let the next handler finish at its first check,
// and nothing would be in progress when Stop is called.
std::atomic<bool> g_slow_release{false};

// Raises g_slow_entered so that the test knows the request has reached the handler, then polls
// g_slow_release every 2 ms. Waiting on a timer suspends the coroutine instead of blocking the
// thread, so the server can go on with a shutdown meanwhile. It does not answer until the flag is
// set.
asio::awaitable<void> SlowHandler(Context& c) {
  g_slow_entered = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!g_slow_release) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  handler::ResponseOK(c, "slow done");
}

// The keys are given out of order on purpose: std::map iterates them sorted, so the answer has to
// read data, page, total.
asio::awaitable<void> MapHandler(Context& c) {
  std::map<std::string, int> m{{"total", 3}, {"data", 1}, {"page", 2}};
  handler::Response(c, m);
  co_return;
}

asio::awaitable<void> BoldHandler(Context& c) {
  handler::ResponseOK(c, "<b>&\xe2\x80\xa8");
  co_return;
}

// JSON has no form for NaN, so encoding this value fails after the handler has already chosen its
// answer.
asio::awaitable<void> NaNHandler(Context& c) {
  handler::Response(c, std::nan(""));
  co_return;
}

// The co_return is never reached, but it makes the function a coroutine. Without it the exception
// would leave the plain call instead of being thrown while the handler is awaited.
asio::awaitable<void> PanicHandler(Context&) {
  throw std::runtime_error("handler exploded");
  co_return;
}

// Passes a body along with a status that may not carry one, so that the test can see it left out.
asio::awaitable<void> NoContentHandler(Context& c) {
  c.Send(204, {}, "dropped");
  co_return;
}

// Returns the request body as the data value, which shows that the body was read whole before the
// handler used it.
asio::awaitable<void> EchoHandler(Context& c) {
  handler::Response(c, c.Body());
  co_return;
}

// Adds the /t routes after the normal ones. They lie outside /api, so a request that misses them,
// such as a GET of /t/echo, would get the index page with status 200 and not a JSON 404.
void InstallWithTestRoutes(Router& engine, const webpage::FS& web) {
  testing::InstallRoutes(engine, web);
  engine.GET("/t/slow", "SlowHandler", SlowHandler);
  engine.GET("/t/map", "MapHandler", MapHandler);
  engine.GET("/t/bold", "BoldHandler", BoldHandler);
  engine.GET("/t/nan", "NaNHandler", NaNHandler);
  engine.GET("/t/panic", "PanicHandler", PanicHandler);
  engine.GET("/t/204", "NoContentHandler", NoContentHandler);
  engine.Handle({boost::beast::http::verb::post}, "/t/echo", "EchoHandler", EchoHandler);
}

// Holds one server for the whole suite, so a test here must leave it serving and put back any mode
// it changes.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReleaseMode(true);
    server_ = new ServerFixture(testing::TestWebTree(), InstallWithTestRoutes);
    ASSERT_NE(server_->Port(), 0);
  }
  // Deletes the server explicitly, so that it ends with the suite and not during the destruction
  // of static objects.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static ServerFixture* server_;
};
ServerFixture* ServerTest::server_ = nullptr;

// One request and the answer expected for it, used by the table-driven tests through ExpectCase.
struct Case {
  std::string method;
  std::string target;
  HeaderList headers;
  unsigned status;
  std::string body;          // exact body; "*" to skip
  std::string content_type;  // "" to skip
  std::string location;      // "" to skip
};

// Sends the case's request and checks the status, and the body and content type where the
// case gives them (the location only when `location` is set). Returns the answer.
std::optional<Reply> ExpectCase(int port, const Case& c, bool location) {
  auto r = Request(port, c.method, c.target, c.headers);
  EXPECT_TRUE(r);
  // A missing answer is recorded as a failure and handed back empty, so a caller has to test the
  // result before using it. The ASSERT macros cannot be used here because they need a function
  // that returns void.
  if (!r) return r;
  EXPECT_EQ(r->status, c.status);
  if (c.body != "*") {
    EXPECT_EQ(r->body, c.body);
  }
  if (!c.content_type.empty()) {
    EXPECT_EQ(r->Header("Content-Type"), c.content_type);
  }
  // With `location` set, an empty expected value is compared as well, so a case without a redirect
  // also checks that no Location came back.
  if (location) {
    EXPECT_EQ(r->Header("Location"), c.location);
  }
  return r;
}

TEST_F(ServerTest, RoutesAndNotFoundRule) {
  const std::string not_found = R"({"error":"not found"})";
  // The rule under test is a case-sensitive match on the start of the path: /apidocs and /apix
  // count as /api and get the JSON 404, while /ap and /API/x get the page. A known path with a
  // method it has no route for follows the same rule, so DELETE /api/clusters is a 404 and POST
  // /ping is the page. HEAD /ping has an HTML type for the same reason.
  const Case cases[] = {
      {"GET", "/ping?x=1", {}, 200, R"({"message":"pong"})", std::string(kJson), ""},
      {"HEAD", "/ping", {}, 200, "", std::string(kHtml), ""},
      {"GET", "/api", {}, 404, not_found, std::string(kJson), ""},
      {"GET", "/apidocs", {}, 404, not_found, std::string(kJson), ""},
      {"GET", "/apix", {}, 404, not_found, std::string(kJson), ""},
      {"GET", "/api/x/y", {}, 404, not_found, std::string(kJson), ""},
      {"DELETE", "/api/clusters", {}, 404, not_found, std::string(kJson), ""},
      {"PATCH", "/api/clusters/1", {}, 404, not_found, std::string(kJson), ""},
      {"GET", "/ap", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/API/x", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/dashboard/view", {}, 200, kPage, std::string(kHtml), ""},
      {"POST", "/ping", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/", {}, 200, kPage, std::string(kHtml), ""},
      // Parameters come from the decoded path; an empty one matches nothing.
      {"GET", "/api/clusters//", {}, 404, not_found, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectCase(Port(), c, /*location=*/false);
  }
  // HEAD of the page: its length, no body.
  auto head = Request(Port(), "HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kPage.size()));
}

TEST_F(ServerTest, TrailingSlashRedirects) {
  // GET is redirected with 301 and the other methods with 307, which obliges the client to repeat
  // the method and body. The query is carried over undecoded. In the prefix case, dropping _ . ? <
  // > from "//proxy//a_b./c?<x>/" leaves "//proxy//ab/cx/", and merging the slashes gives
  // /proxy/ab/cx before the path. A prefix of "/" adds nothing.
  const Case cases[] = {
      {"GET", "/api/clusters/", {}, 301, "*", std::string(kHtml), "/api/clusters"},
      {"GET", "/api/clusters/?page=2&x=%20", {}, 301, "*", "", "/api/clusters?page=2&x=%20"},
      {"POST", "/api/clusters/", {}, 307, "", "", "/api/clusters"},
      {"PUT", "/api/clusters/7/", {}, 307, "", "", "/api/clusters/7"},
      {"GET", "/ping/", {}, 301, "*", "", "/ping"},
      {"GET", "/assets", {}, 301, "*", "", "/assets/"},
      {"GET",
       "/api/clusters/",
       {{"X-Forwarded-Prefix", "//proxy//a_b./c?<x>/"}},
       301,
       "*",
       "",
       "/proxy/ab/cx/api/clusters"},
      {"GET", "/api/clusters/", {{"X-Forwarded-Prefix", "/"}}, 301, "*", "", "/api/clusters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = ExpectCase(Port(), c, /*location=*/true);
    ASSERT_TRUE(r);
    if (c.method == "GET") {
      // The link in the body is the location with & escaped for HTML, so "?page=2&x=%20" becomes
      // "?page=2&amp;x=%20". In the default replacement format a bare & is literal, so it is not
      // expanded to the match.
      std::string href = std::regex_replace(c.location, std::regex("&"), "&amp;");
      EXPECT_EQ(r->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    }
  }
}

TEST_F(ServerTest, JsonAnswerConventions) {
  auto map = Request(Port(), "GET", "/t/map");
  ASSERT_TRUE(map);
  // The outer "data" is the envelope that Response puts around a value; the inner one is a key of
  // the map.
  EXPECT_EQ(map->body, R"({"data":{"data":1,"page":2,"total":3}})");

  auto bold = Request(Port(), "GET", "/t/bold");
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->body, R"({"message":"\u003cb\u003e\u0026\u2028"})");

  // 204 sends the head only, whatever the handler passed.
  auto none = Request(Port(), "GET", "/t/204");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204u);
  EXPECT_EQ(none->body, "");
  EXPECT_EQ(none->Header("Content-Length"), "");

  auto echo = Request(Port(), "POST", "/t/echo", {}, "hello body");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"({"data":"hello body"})");
}

TEST_F(ServerTest, UnencodableAnswerSendsEmptyBodyAndLogsTheError) {
  ::testing::internal::CaptureStdout();
  auto r = Request(Port(), "GET", "/t/nan");
  // The capture ends before the first ASSERT. An ASSERT that failed earlier would return with
  // stdout still redirected, and the next capture would abort the test program.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  // The status stays 200 although encoding failed, so the log record is where the error shows.
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Type"), kJson);
  EXPECT_THAT(out, HasSubstr("\"/t/nan\"\nError #01: json: unsupported value: NaN\n")) << out;
}

TEST_F(ServerTest, PanicGives500AndTheServerKeepsServing) {
  // The shared server is switched to development mode for this one request, because the report
  // checked below includes the request head.
  SetReleaseMode(false);
  ::testing::internal::CaptureStderr();
  Client c(Port());
  // Masked headers are named in their usual case, whatever case was sent.
  auto r = c.Do("GET", "/t/panic",
                {{"authorization", "Bearer secret-token"}, {"cookie", "session=secret-cookie"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Restored before any ASSERT can leave the test, otherwise the following tests would run in
  // development mode.
  SetReleaseMode(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(r->body, "");
  EXPECT_THAT(err, ::testing::StartsWith("\n\n\033[31m"));
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] )"
                      R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n)")))
      << err;
  EXPECT_THAT(err, HasSubstr("GET /t/panic HTTP/1.1\r\n"));
  EXPECT_THAT(err, HasSubstr("\r\nAuthorization: *\r\n"));
  EXPECT_THAT(err, HasSubstr("\r\nCookie: *\r\n"));
  // Both header values contain "secret-", so this one check covers the token and the cookie.
  EXPECT_THAT(err, Not(HasSubstr("secret-")));
  EXPECT_THAT(err, HasSubstr("handler exploded"));
  EXPECT_THAT(err, HasSubstr(" 0# "));  // the stack of the task
  EXPECT_THAT(err, ::testing::EndsWith("\033[0m\n"));
  // The same connection and others go on.
  auto again = c.Do("GET", "/ping");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

TEST_F(ServerTest, RequestLogLine) {
  ::testing::internal::CaptureStdout();
  // The first X-Forwarded-For entry is expected in the log as the client's address, and the query
  // is kept with the path.
  auto r = Request(Port(), "GET", "/ping?x=1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  // The %22 is decoded to a quote in the path, and the log has to escape it with a backslash so
  // that the quoted field stays readable. Without a forwarding header, the connection's own
  // address is logged.
  auto r2 = Request(Port(), "DELETE", "/api/a%22b");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r2);
  // Latency: right-aligned in 13 columns (µ is one column, two bytes).
  const std::regex line1(
      R"(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| (?: *[0-9.]+(?:ns|ms|s|\xc2\xb5s)) \| )"
      R"(    203\.0\.113\.7 \| GET      "/ping\?x=1"\n)");
  const std::regex line2(
      R"(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| (?: *[0-9.]+(?:ns|ms|s|\xc2\xb5s)) \| )"
      R"(      127\.0\.0\.1 \| DELETE   "/api/a\\"b"\n)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, line1)) << out;
  EXPECT_TRUE(std::regex_search(out, m, line2)) << out;
  // The latency column is 13 wide.
  std::size_t bar = out.find(" | 200 | ");
  ASSERT_NE(bar, std::string::npos);
  // The separator " | 200 | " is 9 bytes long, so the latency column starts at bar + 9 and runs to
  // the next " | ".
  std::string latency = out.substr(bar + 9, out.find(" | ", bar + 9) - bar - 9);
  std::size_t cols = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). For µ, 0xC2 is
  // counted and 0xB5 is not, so it adds one column.
  for (unsigned char ch : latency) cols += (ch & 0xC0) != 0x80;
  EXPECT_EQ(cols, 13u) << latency;
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(Port());
  ASSERT_TRUE(c.Connected());
  // Four requests go out in one write, so the later ones are already waiting when the first is
  // answered. The answers must come back in the same order: 200, 404, 200, 200. The last request
  // asks for the connection to be closed.
  ASSERT_TRUE(
      c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\nGET /api HTTP/1.1\r\nHost: t\r\n\r\n"
             "HEAD / HTTP/1.1\r\nHost: t\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n"
             "Connection: close\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  // The flag tells the reader that this answers a HEAD, where Content-Length announces a body that
  // does not follow.
  auto h = c.Read(true);
  auto d = c.Read();
  ASSERT_TRUE(a && b && h && d);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(b->status, 404u);
  EXPECT_EQ(h->status, 200u);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(d->status, 200u);
  EXPECT_FALSE(d->keep_alive);
  EXPECT_TRUE(c.PeerClosed());
  // HTTP/1.0 closes unless asked otherwise.
  Client old(Port());
  ASSERT_TRUE(old.Send("GET /ping HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"message":"pong"})");
  EXPECT_TRUE(old.PeerClosed());
}

// Malformed or hostile input: a clean 4xx or a closed connection, never a
// crash and never a file outside the bundle.
TEST_F(ServerTest, BadInput) {
  struct BadCase {
    std::string name;
    std::string bytes;
    bool shutdown_write;
    unsigned status;  // 0: closed without an answer
  };
  // 1100 KiB is 1,126,400 bytes, just over the 1 MiB (1,048,576 bytes) named in the case that uses
  // it.
  const std::string big(1100 * 1024, 'a');
  // The over-limit case declares 100,000,000,000 bytes and sends none, so the 413 has to come from
  // the Content-Length alone. The two cut-short cases expect no answer because the client ends its
  // side before the request is complete.
  const BadCase cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", false, 400},
      {"bad version", "GET /ping HTTP/9.x\r\nHost: t\r\n\r\n", false, 400},
      {"header without colon", "GET /ping HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", false, 400},
      {"header name with space", "GET /ping HTTP/1.1\r\nHost: t\r\nA b: c\r\n\r\n", false, 400},
      {"no host", "GET /ping HTTP/1.1\r\n\r\n", false, 400},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, 400},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", false, 400},
      {"relative target", "GET ping HTTP/1.1\r\nHost: t\r\n\r\n", false, 400},
      {"NUL in request line", std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 31), false, 400},
      {"NUL in header", std::string("GET /ping HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 38), false,
       400},
      {"negative length", "POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", false,
       400},
      {"conflicting lengths",
       "POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       false, 400},
      {"bad chunk", "POST /t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, 400},
      {"body over the limit",
       "POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000000\r\n\r\n", false, 413},
      {"body cut short", "POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", true,
       0},
      {"head cut short", "GET /ping HTTP/1.1\r\nHost:", true, 0},
      {"head over 1 MiB", "GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", false,
       431},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the server closes it after a bad request. The timeout
    // keeps a server that does not answer from hanging the test.
    Client client(Port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.Connected());
    // The result is not checked, because the server may answer and close before it has taken the
    // whole oversized head.
    client.Send(c.bytes);
    // Ending the write side lets the server see the end of the input. Otherwise it could not tell
    // a truncated request from a slow one.
    if (c.shutdown_write) client.ShutdownWrite();
    auto r = client.Read();
    if (c.status == 0) {
      // r->status is evaluated only when the expectation fails, which is when r does hold an
      // answer.
      EXPECT_FALSE(r) << r->status;
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_FALSE(r->keep_alive);
    }
  }
  // Paths that try to leave the bundle get the page, never the file.
  const std::string escapes[] = {
      "/assets/../secret.txt",
      "/assets/%2e%2e/secret.txt",
      "/assets/..%2fsecret.txt",
      "/assets/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/assets//../secret.txt",
      "/assets/a%00b",
      "/a%00b",
      "/assets/sub/..",
      "/assets/%2fsecret.txt",
      "/assets/list%2f..%2f..%2fsecret.txt",
  };
  for (const std::string& target : escapes) {
    SCOPED_TRACE(target);
    auto r = Request(Port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, Not(HasSubstr("not served")));
    EXPECT_TRUE(r->status == 200 || r->status == 301 || r->status == 404) << r->status;
  }
  auto ok = Request(Port(), "GET", "/ping");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST_F(ServerTest, AssetsAndStaticFiles) {
  // A missing asset gets the page with status 200, not a 404. A folder is served from its address
  // with a slash: /assets/sub is sent to "sub/", and its index.html back to "./", both relative to
  // the requested path.
  const Case cases[] = {
      {"GET",
       "/assets/app.js",
       {},
       200,
       "console.log('morla');\n",
       "text/javascript; charset=utf-8",
       ""},
      {"HEAD", "/assets/app.js", {}, 200, "", "text/javascript; charset=utf-8", ""},
      {"GET", "/assets/img/logo.png", {}, 200, "*", "image/png", ""},
      {"GET", "/assets/missing.js", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/assets/img/missing/deeper.png", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/assets/sub", {}, 301, "*", "", "sub/"},
      {"GET", "/assets/sub/?v=1", {}, 200, "<html>sub</html>", std::string(kHtml), ""},
      {"GET", "/assets/sub/index.html", {}, 301, "*", "", "./"},
      // A trailing slash names a folder: a file asked for with one does not open.
      {"GET", "/assets/app.js/", {}, 200, kPage, std::string(kHtml), ""},
      {"GET", "/assets/img/logo.png/", {}, 200, kPage, std::string(kHtml), ""},
      {"POST", "/assets/app.js", {}, 200, kPage, std::string(kHtml), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectCase(Port(), c, /*location=*/true);
  }
  auto list = Request(Port(), "GET", "/assets/list/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200u);
  // A file name is encoded twice in different ways: b<c>.txt is percent-encoded in the link and
  // HTML-escaped in the visible text.
  EXPECT_EQ(list->body,
            "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"b%3Cc%3E.txt\">b&lt;c&gt;.txt</a>\n"
            "</pre>\n");
}

TEST(ServerNoIndexTest, MissingIndexAnswersPlainText404) {
  SetReleaseMode(true);
  // The tree holds an asset but no index.html, so the fallback page itself is missing. The /api
  // rule does not depend on it and still answers in JSON.
  static const webpage::detail::EmbeddedFile kNoIndex[] = {{"dist/assets/app.js", "x"}};
  ServerFixture s(webpage::FS::FromFiles(kNoIndex).Sub("dist").value);
  ASSERT_NE(s.Port(), 0);
  for (const char* target : {"/", "/some/page", "/assets/missing.js"}) {
    auto r = Request(s.Port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u) << target;
    EXPECT_EQ(r->body, "index.html not found") << target;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto api = Request(s.Port(), "GET", "/api/nothing");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->body, R"({"error":"not found"})");
}

// A file for the logger's records, read back by the test.
class LogFile {
 public:
  LogFile() : f_(std::tmpfile()) {
    logger::LoggerConfig cfg;
    cfg.Level = "info";
    cfg.Output = ::fileno(f_);
    logger::Init(cfg);
  }
  // Points the logger back at its default output before closing the file. In the other order it
  // would hold a closed descriptor, whose number may be reused.
  ~LogFile() {
    logger::LoggerConfig cfg;
    cfg.Level = "info";
    logger::Init(cfg);
    std::fclose(f_);
  }
  // Returns everything logged so far, from the start at each call. pread takes its own offset and
  // leaves the file position alone, which matters because the logger writes through the same
  // descriptor.
  std::string Text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(::fileno(f_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* f_;
};

TEST(ServerStopTest, DrainsRequestsInProgressAndClosesIdleConnections) {
  SetReleaseMode(true);
  // Declared before the server so that it records the start and, being destroyed later, still
  // exists while the server shuts down.
  LogFile log;
  g_slow_entered = false;
  g_slow_release = false;
  ServerFixture s(testing::TestWebTree(), InstallWithTestRoutes);
  ASSERT_NE(s.Port(), 0);
  // The record shows the configured port, 0, while Port() gives the one the system assigned.
  EXPECT_THAT(log.Text(), HasSubstr("http server is running on: http://127.0.0.1:0"));

  Client idle(s.Port());
  // One finished request leaves this connection open and waiting for the next, which is the idle
  // state that a stop closes.
  ASSERT_TRUE(idle.Do("GET", "/ping"));
  Client busy(s.Port());
  ASSERT_TRUE(busy.Send("GET /t/slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!g_slow_entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Stop blocks until the drain is over, so it runs on a thread of its own while the test looks at
  // the server in between.
  auto stop = std::async(std::launch::async, [&s] { return s.Stop(); });
  // Idle connections are closed and the listener is gone at once; the busy one stays.
  EXPECT_TRUE(idle.PeerClosed());
  bool refused = false;
  // New connections may still succeed for a moment while the listener closes, so this retries up
  // to 1000 times, 2 ms apart, before it fails.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !Client(s.Port()).Connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(refused);
  // A timeout is the expected result: the stop must still be waiting for the request held in
  // SlowHandler.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Serving has ended (Run returned no error) while the drain goes on.
  auto run = s.WaitRun(std::chrono::seconds(10));
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run) << run->Text();

  g_slow_release = true;
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"message":"slow done"})");
  // The drained request gets its full answer, but the connection is not kept for another one.
  EXPECT_FALSE(r->keep_alive);
  EXPECT_FALSE(stop.get());
  EXPECT_FALSE(s.Address());

  // A second stop does nothing and writes nothing.
  const std::string before = log.Text();
  EXPECT_THAT(before, HasSubstr("shutting down HTTP server..."));
  EXPECT_FALSE(s.Stop());
  EXPECT_EQ(log.Text(), before);
}

TEST(ServerStopTest, DeadlineKeepsTheServerForAnotherTry) {
  SetReleaseMode(true);
  g_slow_entered = false;
  g_slow_release = false;
  ServerFixture s(testing::TestWebTree(), InstallWithTestRoutes);
  ASSERT_NE(s.Port(), 0);
  Client busy(s.Port());
  ASSERT_TRUE(busy.Send("GET /t/slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!g_slow_entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The handler is still held, so 20 ms cannot be enough. A stop that runs out of time returns an
  // error and leaves the address in place, so that Stop can be called again.
  Error err = s.Stop(std::chrono::milliseconds(20));
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(s.Address());  // still listed
  g_slow_release = true;
  ASSERT_TRUE(busy.Read());
  EXPECT_FALSE(s.Stop());  // the second try finishes the stop
  EXPECT_FALSE(s.Address());
  auto run = s.WaitRun(std::chrono::seconds(10));
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run);
}

TEST(ServerStartTest, ListenFailureIsReturned) {
  SetReleaseMode(true);
  // Occupy a port, then ask the server for it.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and the acceptor keeps it taken for the rest of the
  // test.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = taken.local_endpoint().port();
  HttpServer server(ioc.get_executor(), testing::TestWebTree(), options);
  auto fut = boost::asio::co_spawn(ioc, server.Run(), boost::asio::use_future);
  // Returns once Run has finished and no work is left, so the get() below does not block.
  ioc.run();
  Error err = fut.get();
  EXPECT_THAT(err.Text(), HasSubstr("address already in use")) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("127.0.0.1:" + std::to_string(options.port)));
  // Stopping the failed server is clean.
  auto stop = boost::asio::co_spawn(ioc, server.Stop(), boost::asio::use_future);
  // An io_context that ran out of work counts as stopped. Without restart() the second run() would
  // return at once and stop.get() would wait forever.
  ioc.restart();
  ioc.run();
  EXPECT_FALSE(stop.get());
}

TEST(ServerStartTest, DevelopmentModeListsRoutes) {
  SetReleaseMode(false);
  ::testing::internal::CaptureStdout();
  {
    // Built inside the capture, because the routes are listed while they are registered. The inner
    // block destroys the server before the capture is read, so its output is complete by then.
    ServerFixture s;
    ASSERT_NE(s.Port(), 0);
    EXPECT_EQ(Request(s.Port(), "GET", "/api/clusters/")->status, 301u);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetReleaseMode(true);
  EXPECT_THAT(out, HasSubstr("MORLA_HTTP_MODE=release"));
  EXPECT_THAT(out, HasSubstr("GET    /ping                     --> handler.Ping (3 handlers)\n"));
  EXPECT_THAT(out, HasSubstr("DELETE /api/clusters/:id         --> "
                             "handler.DeleteClusterHandler (3 handlers)\n"));
  EXPECT_THAT(out, HasSubstr("redirecting request 301: /api/clusters/ --> /api/clusters"));
}

}  // namespace
}  // namespace morla::http
