// What a hostile or broken client can do to the HTTP layer: oversized fields,
// slow or vanished clients, floods of connections, oversized bodies and
// cross-site requests. Each case checks that the server answers as documented
// and keeps answering GET /ping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/http/body.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/routes.h"
#include "cli/server/http/safe_parser.h"
#include "cli/server/http/test_server.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::Client;
using testing::Request;
using testing::ServerFixture;

asio::awaitable<void> EchoHandler(Context& c) {
  c.Send(200, "text/plain; charset=utf-8", "got " + std::to_string(c.Body().size()));
  co_return;
}

void InstallWithEcho(Router& engine, const webpage::FS& web) {
  registerRouter(engine, web);
  engine.Handle({bhttp::verb::post}, "/t/echo", "EchoHandler", EchoHandler);
}

void ExpectPing(int port) {
  auto r = Request(port, "GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"message":"pong"})");
}

// ---- the parser itself ----

// Beast's own parser throws from inside put() (so from a read's completion
// handler) for a field of 65,534 bytes or more; the safe one reports an error.
TEST(SafeParserTest, OversizedFieldIsAnErrorNotAnException) {
  for (std::size_t size : {std::size_t{65534}, std::size_t{65535}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string value_req =
        "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(size, 'a') + "\r\n\r\n";
    const std::string name_req =
        "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(size, 'n') + ": v\r\n\r\n";
    for (const std::string& req : {value_req, name_req}) {
      {
        bhttp::request_parser<bhttp::empty_body> plain;
        plain.header_limit(1 << 20);
        boost::beast::error_code ec;
        EXPECT_THROW(plain.put(asio::buffer(req), ec), std::length_error);
      }
      SafeRequestParser<bhttp::empty_body> safe;
      safe.header_limit(1 << 20);
      boost::beast::error_code ec;
      EXPECT_NO_THROW(safe.put(asio::buffer(req), ec));
      EXPECT_EQ(ec, bhttp::error::header_limit);
    }
  }
  // The largest field basic_fields holds still parses.
  const std::string ok =
      "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(kMaxFieldBytes, 'a') + "\r\n\r\n";
  SafeRequestParser<bhttp::empty_body> safe;
  safe.header_limit(1 << 20);
  boost::beast::error_code ec;
  safe.put(asio::buffer(ok), ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(safe.is_header_done());
  EXPECT_EQ(safe.get()["X-A"].size(), kMaxFieldBytes);
}

TEST(SafeParserTest, OversizedTrailerFieldAfterConversion) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n";
  const std::string body = "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n";
  SafeRequestParser<bhttp::empty_body> first;
  boost::beast::error_code ec;
  std::size_t used = first.put(asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(used, head.size());
  ASSERT_TRUE(first.is_header_done());
  SafeRequestParser<GrowingStringBody> whole(std::move(first));
  whole.eager(true);
  EXPECT_NO_THROW(whole.put(asio::buffer(body), ec));
  EXPECT_EQ(ec, bhttp::error::header_limit);
}

// ---- oversized fields over a real connection ----

class FieldLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReleaseMode(true);
    server_ = new ServerFixture(testing::TestWebTree(), InstallWithEcho);
    ASSERT_NE(server_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static ServerFixture* server_;
};
ServerFixture* FieldLimitTest::server_ = nullptr;

// One request on a new connection; the answer must be `status` and, for a
// refusal, the connection must close afterwards.
void ExpectAnswer(int port, const std::string& bytes, unsigned status) {
  Client c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(bytes));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  if (status >= 400) {
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(FieldLimitTest, HugeHeaderValueOrNameGets431) {
  for (std::size_t size : {std::size_t{65534}, std::size_t{65535}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    ExpectAnswer(Port(),
                 "GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(size, 'a') + "\r\n\r\n",
                 431);
    ExpectPing(Port());
    ExpectAnswer(Port(),
                 "GET /ping HTTP/1.1\r\nHost: t\r\n" + std::string(size, 'n') + ": v\r\n\r\n", 431);
    ExpectPing(Port());
  }
  // The same on a kept-alive connection after a good request.
  Client c(Port());
  ASSERT_TRUE(c.Do("GET", "/ping"));
  ASSERT_TRUE(
      c.Send("GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65535, 'a') + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  ExpectPing(Port());
}

TEST_F(FieldLimitTest, LargestFieldsAndHeadsUpTo1MiBStillWork) {
  ExpectAnswer(
      Port(),
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(kMaxFieldBytes, 'a') + "\r\n\r\n",
      200);
  // 15 fields of 60,000 bytes: about 900 KB of head.
  std::string req = "GET /ping HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 15; ++i) {
    req += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  }
  req += "\r\n";
  ExpectAnswer(Port(), req, 200);
}

TEST_F(FieldLimitTest, HugeTrailerFieldGets431) {
  const std::string head =
      "POST /t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n";
  ExpectAnswer(Port(), head + "3\r\nabc\r\n0\r\nX-T: ok\r\n\r\n", 200);
  for (std::size_t size : {std::size_t{65534}, std::size_t{65535}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    ExpectAnswer(Port(), head + "3\r\nabc\r\n0\r\nX-T: " + std::string(size, 't') + "\r\n\r\n",
                 431);
    ExpectPing(Port());
    ExpectAnswer(Port(), head + "3\r\nabc\r\n0\r\n" + std::string(size, 'n') + ": v\r\n\r\n", 431);
    ExpectPing(Port());
  }
}

TEST_F(FieldLimitTest, EndlessTrailerSectionOrChunkExtensionGets431) {
  const std::string head = "POST /t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Small trailer fields, 1.2 MB of them, never ending the section.
  std::string trailers;
  while (trailers.size() < 1200000) trailers += "X-T: " + std::string(1000, 't') + "\r\n";
  {
    Client c(Port());
    ASSERT_TRUE(c.Send(head + "3\r\nabc\r\n0\r\n"));
    c.Send(trailers);  // the server may stop reading before all of it
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
  }
  ExpectPing(Port());
  {
    Client c(Port());
    ASSERT_TRUE(c.Send(head + "3;" + std::string(1200000, 'e')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
  }
  ExpectPing(Port());
}

}  // namespace
}  // namespace morla::http
