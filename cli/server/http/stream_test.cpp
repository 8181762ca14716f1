// Answers that a handler streams on the connection (Context::BeginStream,
// WriteChunk, EndStream), over real sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/beast/http/verb.hpp>

#include "cli/server/http/test_server.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::Client;
using testing::ServerFixture;

// Streams three pieces of five bytes ("aaaaa", "bbbbb", "ccccc"); the query
// chooses the status and what goes wrong.
asio::awaitable<void> StreamHandler(Context& c) {
  const unsigned status = static_cast<unsigned>(std::stoul(c.Query("status").value_or("200")));
  const std::string mode = c.Query("mode").value_or("");
  if (mode == "sent-first") c.Send(200, "text/plain; charset=utf-8", "whole");
  c.SetHeader("X-Test", "yes");
  if (!co_await c.BeginStream(status, "text/plain; charset=utf-8")) co_return;
  for (char ch = 'a'; ch <= 'c'; ++ch) {
    const std::string piece(5, ch);
    if (!co_await c.WriteChunk(piece)) co_return;
    if (mode == "empty") {
      const std::string nothing;
      if (!co_await c.WriteChunk(nothing)) co_return;
    }
  }
  if (mode == "throw") throw std::runtime_error("boom");
  if (mode == "no-end") co_return;
  co_await c.EndStream();
}

void InstallWithStream(Router& engine, const webpage::FS& web) {
  testing::InstallRoutes(engine, web);
  engine.Handle({bhttp::verb::get, bhttp::verb::head}, "/t/stream", "StreamHandler", StreamHandler);
}

class StreamTest : public ::testing::Test {
 protected:
  ServerFixture server_{testing::TestWebTree(), InstallWithStream};
};

TEST_F(StreamTest, ChunkedBodyAndTheConnectionGoesOn) {
  ASSERT_NE(server_.Port(), 0);
  Client c(server_.Port());
  for (const char* target : {"/t/stream", "/t/stream?mode=empty"}) {
    SCOPED_TRACE(target);
    auto r = c.Do("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "aaaaabbbbbccccc");
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->Header("Content-Length"), "");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Test"), "yes");
    EXPECT_FALSE(r->Header("Date").empty());
    EXPECT_TRUE(r->keep_alive);
  }
  auto ping = c.Do("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
}

TEST_F(StreamTest, HeadAndStatusesWithoutBodyGetTheHeadOnly) {
  ASSERT_NE(server_.Port(), 0);
  Client c(server_.Port());
  auto head = c.Do("HEAD", "/t/stream");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->body, "");
  auto none = c.Do("GET", "/t/stream?status=204");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204u);
  EXPECT_EQ(none->Header("Transfer-Encoding"), "");
  EXPECT_EQ(none->body, "");
  // Nothing else was written: the next answer on the connection reads cleanly.
  auto ping = c.Do("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
}

TEST_F(StreamTest, Http10BodyEndsWithTheConnection) {
  ASSERT_NE(server_.Port(), 0);
  Client c(server_.Port());
  ASSERT_TRUE(c.Send("GET /t/stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aaaaabbbbbccccc");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->Header("Transfer-Encoding"), "");
  EXPECT_FALSE(r->keep_alive);
}

// An answer that is not ended, because the handler returned or threw, is cut
// off: the client sees an incomplete body and the end of the connection.
TEST_F(StreamTest, UnfinishedAnswerIsCutOff) {
  ASSERT_NE(server_.Port(), 0);
  for (const char* target : {"/t/stream?mode=no-end", "/t/stream?mode=throw"}) {
    SCOPED_TRACE(target);
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_FALSE(c.Read());  // the body never ends
  }
  auto ping = testing::Request(server_.Port(), "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
}

// A recorded answer stays the answer: a stream begun after it is refused.
TEST_F(StreamTest, StreamAfterAWholeAnswerIsRefused) {
  ASSERT_NE(server_.Port(), 0);
  Client c(server_.Port());
  auto r = c.Do("GET", "/t/stream?mode=sent-first");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "whole");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  auto ping = c.Do("GET", "/ping");
  ASSERT_TRUE(ping);
}

}  // namespace
}  // namespace morla::http
