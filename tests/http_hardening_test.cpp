// The real morla-server binary against hostile HTTP input: a header or trailer
// field of 64 KiB or more once ended the whole process; cross-site form posts
// once created clusters; JSON bodies had the general 64 MiB limit. Each case
// checks the answer and that the process keeps serving GET /ping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/support.h"

namespace morla::test {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<TestServer> Serving() {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  if (s.err) return nullptr;
  Error started = s.value->StartServing();
  EXPECT_FALSE(started) << started.Text();
  if (started) return nullptr;
  return std::move(s.value);
}

void ExpectPing(int port) {
  auto ping = HttpGet(port, "/ping");
  ASSERT_FALSE(ping.err) << ping.err.Text();
  EXPECT_EQ(ping.value.status, 200);
  EXPECT_EQ(ping.value.body, R"({"message":"pong"})");
}

TEST(HttpHardening, HugeHeaderOrTrailerFieldGets431AndTheServerLivesOn) {
  auto s = Serving();
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  const std::string big(65535, 'a');
  {
    HttpConnection c;
    ASSERT_FALSE(c.Connect("127.0.0.1", port));
    auto r = c.RawRequest("GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + big + "\r\n\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 431);
    EXPECT_TRUE(c.PeerClosed());
  }
  ExpectPing(port);
  {
    HttpConnection c;
    ASSERT_FALSE(c.Connect("127.0.0.1", port));
    auto r = c.RawRequest("GET /ping HTTP/1.1\r\nHost: t\r\n" + big + ": v\r\n\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 431);
  }
  ExpectPing(port);
  // The same field as a trailer of a chunked body.
  {
    HttpConnection c;
    ASSERT_FALSE(c.Connect("127.0.0.1", port));
    auto r = c.RawRequest(
        "POST /api/clusters HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\nX-T: " +
        big + "\r\n\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 431);
  }
  ExpectPing(port);
  // And on the proxy, which reads the body itself: whatever it answers (431, or 502
  // without a workflow service), the process lives on.
  {
    HttpConnection c;
    ASSERT_FALSE(c.Connect("127.0.0.1", port));
    (void)c.RawRequest(
        "POST /workflows/run HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\nX-T: " +
        big + "\r\n\r\n");
  }
  ExpectPing(port);
  EXPECT_FALSE(s->process->Wait(std::chrono::milliseconds(50)));  // still running
  ASSERT_TRUE(s->process->WaitUntilCatching(SIGTERM));
  ASSERT_TRUE(s->process->Signal(SIGTERM));
  EXPECT_EQ(s->process->Wait(), 0) << s->process->Stderr();
  EXPECT_THAT(s->process->Stderr(), ::testing::Not(HasSubstr("terminate")));
}

TEST(HttpHardening, CrossSiteStateChangesAreRefusedAndThePageIsGuarded) {
  auto s = Serving();
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  const std::string cluster =
      R"({"name":"cross-site","hosts":["10.0.0.1"],"rules":{"process_names":["x"]}})";
  // A plain HTML form on another site: text/plain, Origin of that site.
  auto form = HttpRequest("POST", "127.0.0.1", port, "/api/clusters", cluster,
                          {{"Content-Type", "text/plain"},
                           {"Origin", "http://evil.example"},
                           {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_FALSE(form.err) << form.err.Text();
  EXPECT_EQ(form.value.status, 403);
  EXPECT_EQ(form.value.body, R"({"error":"cross-origin request refused"})");
  auto sandboxed =
      HttpRequest("POST", "127.0.0.1", port, "/api/clusters/1/scan", "", {{"Origin", "null"}});
  ASSERT_FALSE(sandboxed.err);
  EXPECT_EQ(sandboxed.value.status, 403);
  auto proxied = HttpRequest("POST", "127.0.0.1", port, "/workflows/run", "{}",
                             {{"Origin", "https://evil.example"}});
  ASSERT_FALSE(proxied.err);
  EXPECT_EQ(proxied.value.status, 403);
  // Nothing was created.
  auto list = HttpGet(port, "/api/clusters");
  ASSERT_FALSE(list.err);
  EXPECT_THAT(list.value.body, ::testing::Not(HasSubstr("cross-site")));

  // The page's own origin, and callers that send no Origin, go through.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  auto same = HttpRequest("POST", "127.0.0.1", port, "/api/clusters", "{}",
                          {{"Content-Type", "application/json"}, {"Origin", own}});
  ASSERT_FALSE(same.err);
  EXPECT_NE(same.value.status, 403);
  auto script = HttpRequest("POST", "127.0.0.1", port, "/api/clusters", "{}",
                            {{"Content-Type", "application/json"}});
  ASSERT_FALSE(script.err);
  EXPECT_NE(script.value.status, 403);

  auto page = HttpGet(port, "/");
  ASSERT_FALSE(page.err);
  EXPECT_THAT(page.value.Header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  EXPECT_EQ(page.value.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.value.Header("Referrer-Policy"), "same-origin");
  ExpectPing(port);
}

TEST(HttpHardening, JsonBodiesOverOneMebibyteGet413) {
  auto s = Serving();
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  HttpConnection c;
  ASSERT_FALSE(c.Connect("127.0.0.1", port));
  // Refused from the Content-Length, before the body is sent.
  auto r = c.RawRequest(
      "POST /api/clusters HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048577\r\n\r\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 413);
  ExpectPing(port);
}

}  // namespace
}  // namespace morla::test
