// A bare Beast coroutine HTTP/1.1 server answering every request with the /ping body: the
// comparison point for bench/http_bench.sh. No routing, logging or recovery; keep-alive,
// one coroutine per connection, the same thread pool size as morla-server.
//
//   beast_ping <port> [--per-thread]
//
// By default one io_context is run by the pool, as in morla-server. With --per-thread each
// thread runs an io_context of its own (concurrency hint 1) with its own listener on the
// port (SO_REUSEPORT), as nginx runs one worker per core: what the libraries reach without
// threads sharing one scheduler.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::empty_body> req;
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, req, kTuple);
    if (rec) break;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = R"({"message":"pong"})";
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

int RunPerThread(unsigned short port, unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*contexts.back());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    int one = 1;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      std::cerr << "SO_REUSEPORT failed\n";
      return 1;
    }
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(*contexts.back(), Accept(std::move(acceptor)), asio::detached);
  }
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([&ctx = *contexts[i]] { ctx.run(); });
  contexts[0]->run();
  for (std::thread& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool per_thread = argc == 3 && std::string_view(argv[2]) == "--per-thread";
  if (argc != 2 && !per_thread) {
    std::cerr << "usage: beast_ping <port> [--per-thread]\n";
    return 2;
  }
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  if (per_thread) return RunPerThread(static_cast<unsigned short>(std::atoi(argv[1])), n);
  asio::io_context ioc;
  tcp::acceptor acceptor(
      ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(ioc, Accept(std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i + 1 < n; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (std::thread& t : pool) t.join();
}
