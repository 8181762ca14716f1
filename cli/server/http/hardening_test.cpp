// What a hostile or broken client can do to the HTTP layer: oversized fields,
// slow or vanished clients, floods of connections, oversized bodies and
// cross-site requests. Each case checks that the server answers as documented
// and keeps answering GET /ping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/http/body.h"
#include "cli/server/http/limits.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/safe_parser.h"
#include "cli/server/http/server.h"
#include "cli/server/http/test_server.h"
#include "pkg/config/config.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::Client;
using testing::Request;
using testing::ServerFixture;

// Answers with the number of body bytes received, so a test can tell whether the whole body
// arrived. The co_return makes this a coroutine although it awaits nothing.
asio::awaitable<void> EchoHandler(Context& c) {
  c.Send(200, "text/plain; charset=utf-8", "got " + std::to_string(c.Body().size()));
  co_return;
}

// The usual test routes plus a POST route that reads a body, which the trailer and chunk tests
// need.
void InstallWithEcho(Router& engine, const webpage::FS& web) {
  testing::InstallRoutes(engine, web);
  engine.Handle({bhttp::verb::post}, "/t/echo", "EchoHandler", EchoHandler);
}

// Shows that the server still serves a new connection after whatever the test did to it. A failed
// ASSERT here leaves this helper only; the calling test goes on.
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
  // 65,534 is one byte more than Beast's field list can hold, 65,535 is the largest 16-bit number,
  // and 200,000 does not fit in 16 bits at all.
  for (std::size_t size : {std::size_t{65534}, std::size_t{65535}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string value_req =
        "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(size, 'a') + "\r\n\r\n";
    const std::string name_req =
        "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(size, 'n') + ": v\r\n\r\n";
    // The oversized text is tried once as a value and once as a name, since either can overflow
    // the field list.
    for (const std::string& req : {value_req, name_req}) {
      {
        bhttp::request_parser<bhttp::empty_body> plain;
        // The limit on the whole head is raised to 1 MiB, far above these requests. Left at its
        // default, it would end the parse before the field's own size mattered.
        plain.header_limit(1 << 20);
        boost::beast::error_code ec;
        EXPECT_THROW(plain.put(asio::buffer(req), ec), std::length_error);
      }
      SafeRequestParser<bhttp::empty_body> safe;
      safe.header_limit(1 << 20);
      boost::beast::error_code ec;
      EXPECT_NO_THROW(safe.put(asio::buffer(req), ec));
      // The total head limit reports this same code, so the raised limit above is what ties the
      // error to the single field.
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
  // A finished head shows that the parse ran to the blank line; the size check below shows that
  // the value was not cut short.
  ASSERT_TRUE(safe.is_header_done());
  EXPECT_EQ(safe.get()["X-A"].size(), kMaxFieldBytes);
}

// A parser built from another one after the head must still check field sizes, because trailer
// fields are parsed only after the body. The 70,000-byte trailer is over the limit of one field.
TEST(SafeParserTest, OversizedTrailerFieldAfterConversion) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n";
  const std::string body = "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n";
  SafeRequestParser<bhttp::empty_body> first;
  boost::beast::error_code ec;
  std::size_t used = first.put(asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The first parser must have used exactly the head, since the body is fed separately to the
  // second one.
  ASSERT_EQ(used, head.size());
  ASSERT_TRUE(first.is_header_done());
  SafeRequestParser<GrowingStringBody> whole(std::move(first));
  // With eager parsing, one put call goes on through the chunk and the last chunk into the
  // trailer, instead of stopping after a part of the message.
  whole.eager(true);
  EXPECT_NO_THROW(whole.put(asio::buffer(body), ec));
  EXPECT_EQ(ec, bhttp::error::header_limit);
}

// ---- oversized fields over a real connection ----

class FieldLimitTest : public ::testing::Test {
 protected:
  // One server serves all tests of the suite, so a test that broke it would also show up in the
  // later ones. Port 0 means that it did not start.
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
  // Each call opens its own connection, so a refusal that closes it cannot disturb the next call.
  Client c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(bytes));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  if (status >= 400) {
    // Two separate checks: the answer announces that the connection ends, and the server then
    // really closes it.
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE(c.PeerClosed());
  }
}

// Sends over a socket the kind of field that the parser test feeds in directly. The ping after
// each refusal shows that the process survived it.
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
  // The first request leaves the connection open, so the oversized head arrives as the second one
  // of the same session.
  ASSERT_TRUE(c.Do("GET", "/ping"));
  ASSERT_TRUE(
      c.Send("GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65535, 'a') + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  ExpectPing(Port());
}

// The counterpart of the refusals: a field of exactly the largest size, then a large head made of
// fields that are each within the limit.
TEST_F(FieldLimitTest, LargestFieldsAndHeadsUpTo1MiBStillWork) {
  ExpectAnswer(
      Port(),
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(kMaxFieldBytes, 'a') + "\r\n\r\n",
      200);
  // 15 fields of 60,000 bytes: about 900 KB of head.
  std::string req = "GET /ping HTTP/1.1\r\nHost: t\r\n";
  // 15 times 60,000 is 900,000 bytes, which with names and line ends stays below 1 MiB
  // (1,048,576).
  for (int i = 0; i < 15; ++i) {
    req += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  }
  req += "\r\n";
  ExpectAnswer(Port(), req, 200);
}

TEST_F(FieldLimitTest, HugeTrailerFieldGets431) {
  const std::string head =
      "POST /t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n";
  // A short trailer is accepted first, so the 431 answers below come from the size and not from
  // the use of trailers.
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

// Covers two parts of a chunked body that have no declared length: the trailer section and the
// extension after a chunk size. Both must be bounded even when no single field is too long.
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
    // The chunk-size line "3;eee..." runs for 1,200,000 bytes without a line end, so the server
    // never gets to the chunk's data.
    ASSERT_TRUE(c.Send(head + "3;" + std::string(1200000, 'e')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
  }
  ExpectPing(Port());
}

// ---- routes for the tests below ----

std::atomic<int> g_wait_entered{0};
// These counters are written by WaitHandler while the test's own thread polls them, hence the
// atomics.
std::atomic<int> g_wait_cancelled{0};
std::atomic<int> g_wait_finished{0};
// Set by a test to let every waiting handler answer; ResetWait clears it again.
std::atomic<bool> g_wait_release{false};

// Waits (cancellably) until released, up to 30 s; records how it ended.
asio::awaitable<void> WaitHandler(Context& c) {
  // Counted before the first wait, so a test that sees the number knows that the handler is
  // already running.
  ++g_wait_entered;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  try {
    // Polls the flag every 5 ms. The 30 s end keeps a test that never sets it from leaving the
    // handler running for good.
    while (!g_wait_release && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    // A cancelled timer wait throws operation_aborted. It is counted and thrown on, so the
    // coroutine ends as cancelled and neither counts as finished nor sends an answer.
    if (e.code() == asio::error::operation_aborted) ++g_wait_cancelled;
    throw;
  }
  ++g_wait_finished;
  c.Send(200, "text/plain; charset=utf-8", "released");
}

// 32 MiB is more than the socket buffers are expected to take, so the server's write stalls when
// the client does not read.
asio::awaitable<void> BigHandler(Context& c) {
  c.Send(200, "application/octet-stream", std::string(32 << 20, 'b'));
  co_return;
}

void InstallTestRoutes(Router& engine, const webpage::FS& web) {
  testing::InstallRoutes(engine, web);
  engine.Handle({bhttp::verb::post}, "/t/echo", "EchoHandler", EchoHandler);
  // The same handler under /api, so that the API body limit can be compared with the general one.
  engine.Handle({bhttp::verb::post}, "/api/t/echo", "EchoHandler", EchoHandler);
  engine.GET("/t/wait", "WaitHandler", WaitHandler);
  engine.GET("/t/big", "BigHandler", BigHandler);
}

// The counters belong to the whole process, so a test must call this before its first /t/wait
// request; counts left by an earlier test would satisfy its waits at once.
void ResetWait() {
  g_wait_entered = 0;
  g_wait_cancelled = 0;
  g_wait_finished = 0;
  g_wait_release = false;
}

// Checks the condition every 2 ms until the limit has passed.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, so a condition that became true during the final sleep still counts.
  return cond();
}

// Server-side TCP sockets of `port` in CLOSE_WAIT (the client closed, the server did not).
int CloseWaitSockets(int port) {
  // Reads Linux's socket tables. Where these files do not exist, nothing is read and the result is
  // 0.
  int count = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port stands in hexadecimal after the last colon, so 8080 appears as 1F90. State 08 is
      // CLOSE_WAIT.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++count;
    }
  }
  return count;
}

Limits ShortLimits() {
  Limits l;
  l.header_timeout = std::chrono::milliseconds(400);
  l.body_timeout = std::chrono::milliseconds(400);
  l.send_timeout = std::chrono::milliseconds(400);
  l.idle_timeout = std::chrono::milliseconds(400);
  return l;
}

using Ms = std::chrono::milliseconds;

Ms Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// ---- time limits ----

class TimeLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReleaseMode(true);
    // A server of its own, since the short limits would disturb tests that hold connections open
    // for longer.
    server_ = new ServerFixture(testing::TestWebTree(), InstallTestRoutes, ShortLimits());
    ASSERT_NE(server_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static ServerFixture* server_;
};
ServerFixture* TimeLimitTest::server_ = nullptr;

// Connects and sends nothing, so only the idle limit can end the connection.
TEST_F(TimeLimitTest, SilentNewConnectionIsClosedAfterTheIdleLimit) {
  const auto start = std::chrono::steady_clock::now();
  Client c(Port(), std::chrono::seconds(5));
  ASSERT_TRUE(c.Connected());
  EXPECT_TRUE(c.PeerClosed());
  // The lower bound is 100 ms under the limit to allow for timer differences; the upper one leaves
  // room for a slow machine but stays under the client's 5 s.
  EXPECT_GE(Since(start), Ms(300));
  EXPECT_LT(Since(start), Ms(3000));
  ExpectPing(Port());
}

TEST_F(TimeLimitTest, KeptAliveConnectionIsClosedAfterTheIdleLimit) {
  Client c(Port(), std::chrono::seconds(5));
  auto r = c.Do("GET", "/ping");
  ASSERT_TRUE(r);
  // The server had promised to keep the connection, so the close that follows comes from the idle
  // limit and not from this answer.
  EXPECT_TRUE(r->keep_alive);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_LT(Since(start), Ms(3000));
}

TEST_F(TimeLimitTest, HeadTrickledSlowerThanTheHeadLimitIsClosedSilently) {
  Client c(Port(), std::chrono::seconds(5));
  const std::string head =
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  // One byte every 50 ms: never idle for long, but the head takes 2.5 s.
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  // At 50 ms a byte, about 30 bytes have gone out when the loop stops at 1.5 s. The head is
  // therefore never complete, and no answer to it can be due.
  for (char ch : head) {
    // Sending can still succeed for a moment after the server has closed, so the test accepts
    // either a failed send or a close seen by reading.
    if (!c.Send(std::string(1, ch))) {
      failed = true;
      break;
    }
    std::this_thread::sleep_for(Ms(50));
    if (Since(start) > Ms(1500)) break;
  }
  // Closed without an answer (no 408): the read sees the end of the stream.
  EXPECT_TRUE(failed || c.PeerClosed());
  EXPECT_FALSE(c.Read());
  ExpectPing(Port());
}

TEST_F(TimeLimitTest, BodyLimitRunsBetweenReads) {
  // A body that keeps coming, a little at a time, is read to its end...
  {
    Client c(Port(), std::chrono::seconds(5));
    ASSERT_TRUE(c.Send("POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n"));
    // Ten pieces of two bytes make up the declared 20. A limit on the whole body would cut this
    // off after 400 ms; a limit between reads starts again with each piece.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(Ms(150));  // 1.5 s in all, each gap under the limit
      ASSERT_TRUE(c.Send("ab"));
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 20");
  }
  // ...one that stops is cut off.
  Client c(Port(), std::chrono::seconds(5));
  // Only 3 of the 20 declared bytes are sent, so the server waits for more until its limit ends
  // the connection.
  ASSERT_TRUE(c.Send("POST /t/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\nabc"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_LT(Since(start), Ms(3000));
  ExpectPing(Port());
}

TEST_F(TimeLimitTest, ClientThatStopsReadingIsCutOffAfterTheSendLimit) {
  Client c(Port(), std::chrono::seconds(5));
  ASSERT_TRUE(c.Send("GET /t/big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(Ms(1500));  // the socket buffers fill, the writes stall
  // What had been sent arrives, then the end of the stream: far less than the answer.
  auto r = c.Read();
  // No complete answer can be read, because the server gave up partway through the 32 MiB.
  EXPECT_FALSE(r);
  ExpectPing(Port());
}

// ---- connection cap ----

Limits CapLimits() {
  Limits l;
  l.max_connections = 4;
  return l;
}

class ConnectionCapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReleaseMode(true);
    server_ = new ServerFixture(testing::TestWebTree(), InstallTestRoutes, CapLimits());
    ASSERT_NE(server_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static ServerFixture* server_;
};
ServerFixture* ConnectionCapTest::server_ = nullptr;

// A full server makes room by closing an idle connection, but only once that one has waited long
// enough; the new client is delayed, not refused.
TEST_F(ConnectionCapTest, AtTheCapTheLongestOpenIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(Port(), std::chrono::seconds(5)));
    ASSERT_TRUE(idle.back()->Connected());
    ASSERT_TRUE(idle.back()->Do("GET", "/ping"));  // accepted and served: now idle
    // The answer can reach the client before its session counts as waiting: leave the
    // sessions clearly ordered by how long they have waited.
    std::this_thread::sleep_for(Ms(50));
  }
  // A fifth client is served once the first idle connection has waited for
  // the eviction age (1 s); that one was closed for it.
  const auto start = std::chrono::steady_clock::now();
  auto r = Request(Port(), "GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // With 50 ms after each of the four pings, the oldest connection has already waited about 200
  // ms. Some 800 ms of the 1 s remain, and 500 ms leaves a margin.
  EXPECT_GE(Since(start), Ms(500));
  EXPECT_TRUE(idle[0]->PeerClosed());
  // One closed connection is enough for one newcomer, so the second oldest must still be open.
  EXPECT_FALSE(idle[1]->PeerClosed(Ms(100)));
  // Further clients keep being served the same way.
  for (int i = 0; i < 10; ++i) ExpectPing(Port());
}

// Connections with a running handler must not be closed to make room, so here the newcomer has to
// wait.
TEST_F(ConnectionCapTest, WithEveryConnectionBusyNewClientsWaitForOneToClose) {
  ResetWait();
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(Port(), std::chrono::seconds(10)));
    // "Connection: close" frees each place straight after its answer, without waiting for any idle
    // limit.
    ASSERT_TRUE(busy.back()->Send("GET /t/wait HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  }
  // All four handlers must be running before the fifth client comes, or it could take one of the
  // four places.
  ASSERT_TRUE(WaitFor([] { return g_wait_entered == 4; }));
  // Request blocks until it is answered, so it runs on another thread while this one checks that
  // it is still waiting.
  auto waiting =
      std::async(std::launch::async, [port = Port()] { return Request(port, "GET", "/ping"); });
  EXPECT_EQ(waiting.wait_for(Ms(500)), std::future_status::timeout);
  g_wait_release = true;
  for (auto& c : busy) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// ---- clients that leave during a handler ----

TEST(ClientGone, HandlerIsCancelledAndTheConnectionClosed) {
  SetReleaseMode(true);
  ResetWait();
  ServerFixture s(testing::TestWebTree(), InstallTestRoutes);
  ASSERT_NE(s.Port(), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    Client c(s.Port());
    ASSERT_TRUE(c.Send("GET /t/wait HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The handler must have started before the client leaves; otherwise there would be nothing to
    // cancel.
    ASSERT_TRUE(WaitFor([] { return g_wait_entered == 1; }));
  }  // the client closes its connection
  // Results are kept in variables and checked after the capture ends, so that failure messages do
  // not land in the captured output.
  const bool cancelled = WaitFor([] { return g_wait_cancelled == 1; });
  // The server's side is closed too: nothing left in CLOSE_WAIT.
  const bool no_close_wait = WaitFor([&] { return CloseWaitSockets(s.Port()) == 0; });
  auto ping = Request(s.Port(), "GET", "/ping");
  // Gives the log lines time to be written before the capture is read.
  std::this_thread::sleep_for(Ms(50));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cancelled);
  // The release flag was never set, so a finished handler would mean that it went on without its
  // client.
  EXPECT_EQ(g_wait_finished, 0);
  EXPECT_TRUE(no_close_wait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
  // No panic report; the request is logged with the status it had (200 preset).
  EXPECT_EQ(err, "");
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "\"/t/wait\"\nError #01: the client closed the connection before the "
                       "answer\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("| 200 |"));
}

// Bytes that arrive while a handler runs are further requests, not a sign that the client left.
// They must neither cancel the handler nor get lost.
TEST(ClientGone, PipelinedRequestsAreKeptWhileAHandlerRuns) {
  SetReleaseMode(true);
  ResetWait();
  ServerFixture s(testing::TestWebTree(), InstallTestRoutes);
  ASSERT_NE(s.Port(), 0);
  Client c(s.Port());
  ASSERT_TRUE(c.Send("GET /t/wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitFor([] { return g_wait_entered == 1; }));
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\nGET /api HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(Ms(600));  // several sweeps watch the connection
  EXPECT_EQ(g_wait_cancelled, 0);
  g_wait_release = true;
  // Answers come back in the order of the requests: the released wait, then the ping, then a 404
  // for /api.
  auto a = c.Read();
  auto b = c.Read();
  auto d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "released");
  EXPECT_EQ(b->body, R"({"message":"pong"})");
  EXPECT_EQ(d->status, 404u);
}

// ---- body limits ----

Limits ApiLimits() {
  Limits l;
  l.max_api_body_bytes = 1000;
  return l;
}

TEST(BodyLimit, ApiBodiesHaveTheirOwnLimit) {
  SetReleaseMode(true);
  ServerFixture s(testing::TestWebTree(), InstallTestRoutes, ApiLimits());
  ASSERT_NE(s.Port(), 0);
  const std::string small(1000, 'x');
  // One byte over the limit of 1000, while the body above meets it exactly and must pass.
  const std::string large(1001, 'x');
  {
    auto r = Request(s.Port(), "POST", "/api/t/echo", {}, small);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 1000");
  }
  // Refused from the Content-Length, before any of the body is sent.
  {
    Client c(s.Port());
    // Only the head is sent. An answer that waited for the 1001 declared bytes would never come.
    ASSERT_TRUE(c.Send("POST /api/clusters HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_FALSE(r->keep_alive);
  }
  // A chunked body is cut off where it passes the limit.
  {
    Client c(s.Port());
    // Chunk sizes are hexadecimal: 3e9 is 3*256 + 14*16 + 9 = 1001. No length is declared up
    // front, so the excess shows only while reading.
    ASSERT_TRUE(
        c.Send("POST /api/t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3e9\r\n" +
               large + "\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
  }
  // Outside /api the general limit applies.
  auto other = Request(s.Port(), "POST", "/t/echo", {}, std::string(100000, 'x'));
  // 100,000 bytes is a hundred times the API limit, so passing here shows that the limit depends
  // on the path.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "got 100000");
  ExpectPing(s.Port());
}

// Checks the defaults first, then that zeros in the configuration are carried over as zeros.
TEST(BodyLimit, LimitsFromConfig) {
  config::ServerConfig sc;
  Limits l = LimitsFromConfig(sc);
  EXPECT_EQ(l.header_timeout, std::chrono::seconds(60));
  EXPECT_EQ(l.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(l.send_timeout, std::chrono::seconds(60));
  EXPECT_EQ(l.idle_timeout, std::chrono::seconds(75));
  // The default cap is checked only for being positive; a value set in the configuration, as with
  // 123 below, is taken as it is.
  EXPECT_GT(l.max_connections, 0u);
  EXPECT_EQ(l.BodyLimit("/api/clusters"), 1u << 20);
  EXPECT_EQ(l.BodyLimit("/ping"), kMaxBodyBytes);
  sc.HeaderTimeout = sc.BodyTimeout = sc.SendTimeout = sc.IdleTimeout = 0;
  sc.MaxConnections = 0;
  sc.MaxApiBodyBytes = 0;
  sc.AllowedOrigins = {"https://ops.example"};
  l = LimitsFromConfig(sc);
  EXPECT_EQ(l.header_timeout.count(), 0);
  EXPECT_EQ(l.idle_timeout.count(), 0);
  EXPECT_EQ(l.max_connections, 0u);
  // Zero switches off only the separate API limit: such a body then falls under the general limit
  // instead of having none.
  EXPECT_EQ(l.BodyLimit("/api/clusters"), kMaxBodyBytes);
  EXPECT_EQ(l.allowed_origins, std::vector<std::string>{"https://ops.example"});
  sc.MaxConnections = 123;
  EXPECT_EQ(LimitsFromConfig(sc).max_connections, 123u);
}

// Of these inputs, 64 and 1024 give half and those from 4096 up give three quarters, such as 20000
// to 15000. The result stays at 1 even for 0, so that a connection can still be accepted.
TEST(BodyLimit, AutomaticConnectionCap) {
  EXPECT_EQ(AutoMaxConnections(1024), 512u);
  EXPECT_EQ(AutoMaxConnections(4096), 3072u);
  EXPECT_EQ(AutoMaxConnections(20000), 15000u);
  EXPECT_EQ(AutoMaxConnections(1048576), 786432u);
  EXPECT_EQ(AutoMaxConnections(64), 32u);
  EXPECT_EQ(AutoMaxConnections(1), 1u);
  EXPECT_EQ(AutoMaxConnections(0), 1u);
}

// ---- cross-site requests ----

Limits OriginLimits() {
  Limits l;
  l.allowed_origins = {"https://ops.example", "http://localhost:5173"};
  return l;
}

// Runs a table of method, target, headers and expected status against one server. Requests that
// change something are refused when their headers point to another site, while GET, HEAD and
// OPTIONS pass.
TEST(CrossSite, BrowserRequestsFromOtherSitesAreRefused) {
  SetReleaseMode(true);
  ServerFixture s(testing::TestWebTree(), InstallTestRoutes, OriginLimits());
  ASSERT_NE(s.Port(), 0);
  const std::string refused = R"({"error":"cross-origin request refused"})";
  struct OriginCase {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const OriginCase cases[] = {
      // Non-browser callers: no Origin, no Sec-Fetch-Site.
      {"POST", "/t/echo", {}, 200},
      {"POST", "/t/echo", {{"Content-Type", "text/plain"}}, 200},
      // The page's own origin (the client sends "Host: test").
      {"POST", "/t/echo", {{"Origin", "http://test"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", "/t/echo", {{"Origin", "https://TEST:443"}}, 200},
      // Other sites.
      {"POST", "/t/echo", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/t/echo", {{"Origin", "http://test:8080"}}, 403},
      {"POST", "/t/echo", {{"Origin", "null"}}, 403},
      {"POST", "/t/echo", {{"Origin", "not an origin"}}, 403},
      {"POST", "/t/echo", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/t/echo", {{"Origin", "http://test"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"PUT", "/api/clusters/1", {{"Origin", "http://evil.example"}}, 403},
      {"DELETE", "/api/clusters/1", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST",
       "/api/clusters",
       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       403},
      {"POST", "/api/clusters/1/scan", {{"Origin", "null"}}, 403},
      {"POST", "/workflows/run", {{"Origin", "http://evil.example"}}, 403},
      {"PATCH", "/nowhere", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      // Allowed origins, exactly as listed.
      {"POST",
       "/t/echo",
       {{"Origin", "https://ops.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"POST", "/t/echo", {{"Origin", "http://localhost:5173"}}, 200},
      {"POST", "/t/echo", {{"Origin", "https://ops.example:443"}}, 403},
      // Reading is never refused.
      {"GET", "/ping", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"HEAD", "/ping", {{"Origin", "null"}}, 200},
      {"OPTIONS", "/ping", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const OriginCase& c : cases) {
    // Only the first header goes into the trace, which is enough to find the failing row in most
    // cases.
    SCOPED_TRACE(c.method + " " + c.target + " " +
                 (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    auto r = Request(s.Port(), c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Every refusal has the same JSON body, whichever route it was meant for.
    if (c.status == 403) {
      EXPECT_EQ(r->body, refused);
      EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // A refused request's body is never read: the connection closes after the answer.
  Client c(s.Port());
  // Five body bytes are declared but not sent, so the 403 must come without waiting for them. The
  // connection cannot be reused, as late body bytes would be taken for the next request.
  ASSERT_TRUE(
      c.Send("POST /t/echo HTTP/1.1\r\nHost: t\r\nOrigin: null\r\nContent-Length: 5\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_FALSE(r->keep_alive);
  ExpectPing(s.Port());
}

// The headers must be on whatever the page server returns: the page, a front-end path, an asset,
// and an asset name that does not exist, which also answers 200 here.
TEST(PageHeaders, PageAndAssetsCarryTheSecurityHeaders) {
  SetReleaseMode(true);
  ServerFixture s;
  ASSERT_NE(s.Port(), 0);
  for (const char* target : {"/", "/some/front-end/path", "/assets/app.js", "/assets/missing.js"}) {
    SCOPED_TRACE(target);
    auto r = Request(s.Port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    const std::string csp = r->Header("Content-Security-Policy");
    EXPECT_THAT(csp, ::testing::HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(csp, ::testing::HasSubstr("default-src 'self'"));
    // The semicolon is part of the check: it ends the directive right after 'self', so no further
    // script source can follow.
    EXPECT_THAT(csp, ::testing::HasSubstr("script-src 'self';"));
    EXPECT_THAT(csp, ::testing::Not(::testing::HasSubstr("unsafe-inline")));
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Referrer-Policy"), "same-origin");
  }
  // HEAD must carry the policy too, since its headers stand for those of the matching GET.
  auto head = Request(s.Port(), "HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_THAT(head->Header("Content-Security-Policy"), ::testing::HasSubstr("frame-ancestors"));
}

}  // namespace
}  // namespace morla::http
