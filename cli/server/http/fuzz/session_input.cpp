/*
 * Runs one client byte string through an in-process HTTP server and returns everything the server
 * wrote back. A single Harness, built on first use, holds the io_context, the Server and its
 * routes, and later inputs reuse it with a fresh socket pair each. RunSessionInput gives one end
 * of the pair to Server::Serve, spawns Send and Receive on the other end, and runs the io_context
 * until no work is left. Only then does it check the connection count and the answer. Calls must
 * not overlap, because they share that io_context and the connection count.
 */
#include "cli/server/http/fuzz/session_input.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "cli/server/http/conn_stream.h"
#include "cli/server/http/context_state.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/http/handler/ping.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/safe_parser.h"
#include "cli/server/http/server_state.h"
#include "cli/server/http/web.h"

namespace morla::http::fuzz {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using webpage::detail::EmbeddedFile;

const EmbeddedFile kTree[] = {
    {"dist/assets/app.js", "console.log('morla');\n"},
    {"dist/assets/list/a.txt", "a"},
    {"dist/assets/sub/index.html", "<html>sub</html>"},
    {"dist/index.html", "<!-- fuzz page -->\n<html><body>page</body></html>\n"},
};

// POST /f/echo: the body's size and the first query parameter as JSON.
asio::awaitable<void> Echo(Context& c) {
  // An absent q becomes an empty text: body "abc" with q=x gives "3 x", and without q it gives "3
  // " with the space kept.
  handler::Response(c, std::to_string(c.Body().size()) + " " + c.Query("q").value_or(""));
  co_return;
}

// GET /f/items/:id: a path parameter.
asio::awaitable<void> Item(Context& c) {
  handler::Response(c, std::string(c.Param("id")));
  co_return;
}

// Any method on /f/stream/*rest: a streaming route that reads the body itself
// through a parser of its own (as the workflow proxy does), gives the head back
// to the session's parser, then answers on the connection.
asio::awaitable<void> Stream(Context& c) {
  c.SetTimeout(std::chrono::seconds(5));
  std::size_t total = 0;
  // Read before the parser may be moved from below; for a request with nothing left to read this
  // value stands.
  bool keep_alive = c.Parser().keep_alive();
  if (!c.Parser().is_done()) {
    // The move carries the parsed head and the parsing position into a parser with another body
    // type. From here on c.Parser() is moved-from, which is why the head is handed back after the
    // loop.
    SafeRequestParser<bhttp::buffer_body> body(std::move(c.Parser()));
    body.body_limit(1 << 20);
    char buf[512];
    boost::system::error_code ec;
    while (!ec && !body.is_done()) {
      // A buffer_body parser advances data and reduces size as it fills the buffer, so both are
      // set again before each read.
      body.get().body().data = buf;
      body.get().body().size = sizeof buf;
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read_some(c.Stream(), c.ReadBuffer(), body, kTuple);
      // need_buffer only says that the 512 bytes are full while body data remains; left in ec, it
      // would end the loop as a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      // size now holds the room left over: with 112 of 512 bytes unused, 400 are added.
      total += sizeof buf - body.get().body().size;
    }
    keep_alive = !ec && body.keep_alive();
    // Only the header part can go back, since the two messages have different body types. It
    // happens before the error check, so both ways out leave the session's request with its head.
    static_cast<bhttp::request_header<>&>(c.Parser().get()) =
        std::move(static_cast<bhttp::request_header<>&>(body.get()));
    if (ec) {
      const bool too_large =
          ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      const std::string_view refusal =
          too_large ? "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                      "Content-Length: 0\r\n\r\n"
                    : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(c.Stream().socket(), asio::buffer(refusal), kTuple);
      // The refusal went straight to the socket, so the context has to be told the status; the
      // false matches the Connection: close just sent.
      c.MarkWritten(too_large ? 431 : 400, false);
      co_return;
    }
  }
  const std::string count = std::to_string(total);
  // Content-Length is the number of digits, not the total: 1500 body bytes give the text "1500"
  // and a length of 4.
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count;
  auto [ec, n] = co_await asio::async_write(c.Stream().socket(), asio::buffer(answer), kTuple);
  (void)n;
  // A failed write rules out another request on this connection, whatever the client asked for.
  c.MarkWritten(200, !ec && keep_alive);
}

struct Harness {
  // Declared before server, whose executor comes from it, so it is also destroyed after it. The
  // hint 1 promises that a single thread runs it.
  asio::io_context ioc{1};
  std::shared_ptr<Server> server;

  Harness() {
    SetReleaseMode(true);
    Limits limits;  // no time limits: the input alone decides when the session ends
    limits.header_timeout = limits.body_timeout = limits.send_timeout = limits.idle_timeout = {};
    limits.max_api_body_bytes = 4096;
    limits.allowed_origins = {"https://ops.example"};
    auto web = webpage::FS::FromFiles(kTree).Sub("dist").value;
    server = std::make_shared<Server>(ioc.get_executor(), web, limits);
    Router& r = server->Routes();
    using V = bhttp::verb;
    r.GET("/ping", "handler.Ping", handler::Ping);
    r.Handle({V::post, V::put}, "/f/echo", "Echo", Echo);
    r.Handle({V::post}, "/api/f/echo", "Echo", Echo);
    r.GET("/f/items/:id", "Item", Item);
    r.Handle({V::get, V::post, V::put, V::head, V::options, V::delete_}, "/f/stream/*rest",
             "Stream", Stream, RouteKind::kStreaming);
    // The route closures share ownership of these trees, because the responders receive bare
    // pointers. The router pointer stays good because the server that owns the routes lives as
    // long as the harness.
    auto tree = std::make_shared<const webpage::FS>(server->Web());
    auto assets = std::make_shared<const webpage::FS>(server->Web().Sub("assets").value);
    const Router* router = &r;
    r.Handle({V::get, V::head}, "/assets/*filepath", "http.AssetsHandler",
             [assets, router](Context& c) { return AssetsHandler(c, assets.get(), router); });
    r.GET("/", "http.IndexHandler", [tree](Context& c) { return IndexHandler(c, tree.get()); });
    r.NoRoute([tree](Context& c) { return NotFoundHandler(c, tree.get()); });
  }
};

Harness& TheHarness() {
  // Never deleted, so no destructor of the server or the io_context runs at process exit.
  static Harness* h = new Harness();
  return *h;
}

asio::awaitable<void> Send(asio::local::stream_protocol::socket& s, std::string_view input) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(input.data(), input.size()), kTuple);
  (void)ec;
  (void)n;
  // Closing the sending side gives the server an end of input even after a failed write. With the
  // time limits off, a session waiting for more bytes would otherwise never end.
  boost::system::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> Receive(asio::local::stream_protocol::socket& s, std::string& out) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Appended before the error is looked at; at end of stream n is 0 and nothing is added.
    out.append(buf, n);
    if (ec) break;
  }
}

}  // namespace

std::string RunSessionInput(std::string_view input) {
  Harness& h = TheHarness();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The server's end is a "TCP" socket to the session: reads, writes, shutdown
  // and poll behave the same on a socket pair.
  auto strand = asio::make_strand(h.ioc);
  // The server's end runs on a strand, while the client's end uses the plain context.
  asio::ip::tcp::socket server_end(strand);
  boost::system::error_code ec;
  server_end.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) std::abort();
  asio::local::stream_protocol::socket client_end(h.ioc);
  client_end.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) std::abort();

  std::string out;
  h.server->Serve(std::move(server_end));
  // Send and Receive hold references to client_end and out, and a view of input. That works
  // because run() below returns only after both coroutines have finished.
  asio::co_spawn(h.ioc, Send(client_end, input), asio::detached);
  asio::co_spawn(h.ioc, Receive(client_end, out), asio::detached);
  // The previous run() left the context stopped when it ran out of work; without restart() the
  // next input's run() would return at once.
  h.ioc.restart();
  h.ioc.run();

  // Every session ended: nothing is left open.
  if (h.server->OpenConnections() != 0) {
    std::fprintf(stderr, "session_input: a connection is still open\n");
    std::abort();
  }
  // No answer at all is accepted here; the seed test is stricter and demands a status line.
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "session_input: the answer does not begin with a status line\n");
    std::abort();
  }
  return out;
}

}  // namespace morla::http::fuzz
