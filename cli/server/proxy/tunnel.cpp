/*
 * Relays raw bytes between a client and an agent, with one coroutine per direction. RunTunnel
 * spawns ClientToAgent, copies from agent to client itself, and shares with it a Crossing whose
 * state tells both loops to quit. Whichever direction ends first sets kClosing and closes the
 * agent's socket; RunTunnel then cancels the client's pending read and waits for the spawned
 * direction.
 */
#include "cli/server/proxy/tunnel.h"
#include "cli/server/proxy/tls_client.h"

#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "cli/server/proxy/event.h"

namespace morla::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBufferSize = 32 * 1024;

// What the two directions share.
struct Crossing {
  explicit Crossing(const asio::any_io_executor& ex) : done(ex) {}
  enum class State { kOpen, kClosing };
  State state = State::kOpen;
  Event done;  // the direction from the client ended
  bool Closing() const { return state == State::kClosing; }
};

template <class Stream>
asio::awaitable<void> ClientToAgent(TunnelEnds<Stream> ends, std::shared_ptr<Crossing> crossing) {
  // These bytes came before anything still on the socket, so they go out first to keep the order.
  if (ends.client_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(ends.agent, ends.client_buffer.data(), kTuple);
    ends.client_buffer.consume(ends.client_buffer.size());
    if (ec) co_return;
  }
  std::vector<char> buf(kCopyBufferSize);
  while (!crossing->Closing()) {
    auto [ec, n] = co_await ends.client.async_read_some(asio::buffer(buf), kTuple);
    // Data is forwarded before ec is examined, so bytes delivered together with an error are not
    // lost.
    if (n > 0 && !crossing->Closing()) {
      auto [wec, wn] = co_await asio::async_write(ends.agent, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

void CloseAgent(TimedSocket& agent) {
  boost::system::error_code ignored;
  agent.socket().close(ignored);
}

}  // namespace

template <class Stream>
asio::awaitable<void> RunTunnel(TunnelEnds<Stream> ends, std::shared_ptr<void> owner) {
  auto ex = co_await asio::this_coro::executor;
  auto crossing = std::make_shared<Crossing>(ex);
  TimedSocket* agent = &ends.agent;
  // `ends` is copied, but its members are references, so what they name must outlive both
  // directions. The handler runs after an exception too, so Wait() below cannot hang on one.
  asio::co_spawn(ex, ClientToAgent(ends, crossing),
                 asio::bind_executor(ex, [crossing, agent, owner](std::exception_ptr) {
                   crossing->state = Crossing::State::kClosing;
                   // This fails the read RunTunnel may be waiting in, which would otherwise last
                   // until the agent sent something.
                   CloseAgent(*agent);
                   crossing->done.Set();
                 }));

  tcp::socket& up = ends.agent.socket();
  bool ok = true;
  if (ends.agent_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(ends.client_io, ends.agent_buffer.data(), kTuple);
    ends.agent_buffer.consume(ends.agent_buffer.size());
    ok = !ec;
  }
  std::vector<char> buf(kCopyBufferSize);
  while (ok && !crossing->Closing()) {
    auto [ec, n] = co_await up.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0 && !crossing->Closing()) {
      auto [wec, wn] =
          co_await asio::async_write(ends.client_io, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // One side closed: end the other direction too.
  crossing->state = Crossing::State::kClosing;
  CloseAgent(ends.agent);
  boost::system::error_code ignored;
  // Ends ClientToAgent's pending read without closing the client's socket. For TLS, the lowest
  // layer is the TCP socket beneath.
  boost::beast::get_lowest_layer(ends.client).cancel(ignored);
  // Returning sooner could leave ClientToAgent still using the client's stream.
  co_await crossing->done.Wait();
}

template asio::awaitable<void> RunTunnel(TunnelEnds<tcp::socket>, std::shared_ptr<void>);
template asio::awaitable<void> RunTunnel(TunnelEnds<TlsClientStream>, std::shared_ptr<void>);

}  // namespace morla::proxy
