// Each framing of an answer body, relayed between real sockets: the agent's
// answer as bytes on one connection, what the client receives on another.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/proxy/heads.h"
#include "cli/server/proxy/relay.h"
#include "cli/server/proxy/test_util.h"

namespace morla::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Feeds scripted agent answers through RelayAnswer and compares the client's bytes, the abort
// error and the count of read-done calls with what is expected. Relay sets up two socket pairs on
// one io_context, one for the agent and one for the client, and RunRelay joins their near ends
// while the test plays both far ends. Everything runs on one thread, so a far end that must act
// during the relay is a coroutine of its own. Socket errors come back as values through kTuple,
// and the shutdowns and closes at the end of RunRelay let the other coroutines finish.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two connected sockets on loopback.
struct Pair {
  // Port 0 lets the system pick a free port. The blocking connect completes against the listening
  // queue before accept is called, so one thread can make both ends.
  explicit Pair(asio::io_context& ioc) : near(ioc), far(ioc) {
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acc.local_endpoint());
    far = acc.accept();
  }
  tcp::socket near;
  tcp::socket far;
};

// Appends before looking at the error, so bytes that arrive with it are kept. Any error ends the
// reading, end of stream included; `out` must outlive the coroutine.
asio::awaitable<void> ReadAll(tcp::socket& s, std::string* out) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out->append(buf.data(), n);
    if (ec) co_return;
  }
}

// Takes the data by value so that the coroutine owns it across the write. A failed write is
// ignored, as the relay may close its end early.
asio::awaitable<void> WriteAndEnd(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), kTuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

struct Relayed {
  RelayEnd end;
  // A count rather than a flag, so that a second call would show.
  int read_done = 0;  // calls of on_read_done
  std::string client_bytes;
};

// Reads the head first, as RelayAnswer expects. That read may pull body bytes into `agent_buffer`
// too, so the same buffer must go on to the relay.
asio::awaitable<void> RunRelay(tcp::socket& agent, tcp::socket& client, Framing framing,
                               bool gunzip, bool flush_each, std::string head, Relayed* out) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer agent_buffer;
  ProxyResponseParser parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(agent, agent_buffer, parser, kTuple);
  EXPECT_FALSE(ec) << ec.message();
  TimedSocket agent_io(agent, ex, {}, {});
  TimedSocket client_io(client, ex, {}, {});
  RelayPlan plan;
  plan.framing = framing;
  plan.gunzip = gunzip;
  plan.flush_each = flush_each;
  plan.head = std::move(head);
  // Counted before the body is read: the parser adds trailers to these same fields, and the counts
  // tell them apart.
  plan.head_fields = CountFields(parser.get());
  // The client is never reported gone here, so its loss can show only through a failed write.
  RelayIo<tcp::socket> io{agent_io, agent_buffer, client_io, [out] { ++out->read_done; },
                          [] { return false; }};
  out->end = co_await RelayAnswer(std::move(io), parser, std::move(plan));
  boost::system::error_code ignored;
  // Gives ReadAll its end of stream; without it the io_context would wait out its full time.
  client.shutdown(tcp::socket::shutdown_send, ignored);
  agent.close(ignored);  // an agent still sending finds the connection gone
}

Relayed Relay(const std::string& agent_answer, Framing framing, bool gunzip, bool flush_each) {
  asio::io_context ioc;
  Pair agent(ioc);
  Pair client(ioc);
  // A blocking write with no reader yet, so the answer must fit in the socket buffers.
  asio::write(agent.far, asio::buffer(agent_answer));
  agent.far.shutdown(tcp::socket::shutdown_send);  // the agent's answer ends here
  Relayed out;
  asio::co_spawn(ioc, ReadAll(client.far, &out.client_bytes), asio::detached);
  asio::co_spawn(ioc,
                 RunRelay(agent.near, client.near, framing, gunzip, flush_each, "HEAD\r\n", &out),
                 asio::detached);
  // Returns as soon as both coroutines end; the 30 seconds only bound a relay that hangs.
  ioc.run_for(std::chrono::seconds(30));
  return out;
}

TEST(RelayTest, EachFramingAndItsFailures) {
  // 70003 bytes exceed two 32768-byte copy buffers, so decoding takes at least three pieces.
  const std::string plain = std::string(70000, 'z') + "end";
  const std::string gz = testing::GzipForTest(plain);
  const std::string gz_answer =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
      "\r\n\r\n" + gz;
  struct Case {
    std::string name;
    std::string agent;  // the agent's answer, after which it closes
    Framing framing;
    bool gunzip;
    bool flush_each;
    std::string client;  // what the client receives (for chunked: after "HEAD\r\n")
    std::string abort;   // the start of the abort error; empty: complete
    // 1 once the agent's answer is read to its end, even if decoding then fails, as in "gunzip
    // broken"; 0 when it is cut short or has no body to read.
    int read_done;
  };
  // An answer cut short must look unfinished to the client: "chunked cut short" expects its 4-byte
  // chunk but no closing "0" chunk.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Framing::kLength, false,
       false, "HEAD\r\nhello", "", 1},
      {"length flushed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Framing::kLength,
       false, true, "HEAD\r\nhello", "", 1},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", Framing::kLength,
       false, false, "HEAD\r\nhello", "read answer body: unexpected EOF", 0},
      {"chunked from chunks with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       Framing::kChunked, false, true, "HEAD\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "", 1},
      {"chunked from the close", "HTTP/1.1 200 OK\r\n\r\nabc", Framing::kChunked, false, true,
       "HEAD\r\n3\r\nabc\r\n0\r\n\r\n", "", 1},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n",
       Framing::kChunked, false, true, "HEAD\r\n4\r\npart\r\n", "read answer body: ", 0},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", Framing::kUntilClose, false, true,
       "HEAD\r\nabc", "", 1},
      {"until close from chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Framing::kUntilClose, false, true, "HEAD\r\nabc", "", 1},
      {"gunzip until close", gz_answer, Framing::kUntilClose, true, true, "HEAD\r\n" + plain, "",
       1},
      {"gunzip broken", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot gzip",
       Framing::kUntilClose, true, true, "HEAD\r\n", "decode answer body: ", 1},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", Framing::kNone, false, false, "HEAD\r\n", "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed r = Relay(c.agent, c.framing, c.gunzip, c.flush_each);
    EXPECT_EQ(r.client_bytes, c.client);
    if (c.abort.empty()) {
      EXPECT_EQ(r.end.abort_error, "");
    } else {
      // Only the start is compared, since the rest can be a library's message.
      EXPECT_EQ(r.end.abort_error.substr(0, c.abort.size()), c.abort) << r.end.abort_error;
    }
    EXPECT_FALSE(r.end.client_failed);
    EXPECT_EQ(r.read_done, c.read_done);
  }
}

// Gunzip with chunks for the client: the pieces may be cut anywhere, so the
// client's bytes are read back as a chunked body.
TEST(RelayTest, GunzipIntoChunks) {
  // 100003 bytes need at least four decoded pieces, each sent as its own chunk.
  const std::string plain = std::string(100000, 'z') + "end";
  const std::string gz = testing::GzipForTest(plain);
  Relayed r = Relay("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\n\r\n" + gz,
                    Framing::kChunked, true, true);
  EXPECT_EQ(r.end.abort_error, "");
  EXPECT_EQ(r.read_done, 1);
  // "HEAD\r\n" stands in for a head; make it one to read the body back.
  const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" +
                           r.client_bytes.substr(std::string("HEAD").size());
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  boost::system::error_code ec;
  std::string_view rest = wire;
  // One put may stop before the end of its input, for instance after the head, so the rest is
  // offered again.
  while (!rest.empty() && !p.is_done()) {
    std::size_t used = p.put(asio::buffer(rest.data(), rest.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    rest.remove_prefix(used);
  }
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(p.get().body(), plain);
}

// A client that has gone: the relay ends at the first write, reported as its failure.
TEST(RelayTest, ClientGoneEndsTheRelay) {
  // kNone is left out: when its write fails it sets client_failed but no abort error.
  for (Framing framing : {Framing::kLength, Framing::kChunked, Framing::kUntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    asio::io_context ioc;
    Pair agent(ioc);
    Pair client(ioc);
    // The system may accept a write before it learns that the peer has closed. 1 MiB makes at
    // least 32 pieces of 32768 bytes, so later writes meet the error.
    const std::string body(1 << 20, 'x');
    Relayed out;
    client.far.close();
    // Written by a coroutine, because a blocking write of this size could fill the socket buffers
    // and stall the only thread.
    asio::co_spawn(ioc,
                   WriteAndEnd(agent.far, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body),
                   asio::detached);
    asio::co_spawn(ioc, RunRelay(agent.near, client.near, framing, false, true, "HEAD\r\n", &out),
                   asio::detached);
    ioc.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(out.end.client_failed);
    EXPECT_FALSE(out.end.abort_error.empty());
  }
}

}  // namespace
}  // namespace morla::proxy
