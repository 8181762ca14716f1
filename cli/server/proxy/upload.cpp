#include "cli/server/proxy/upload.h"
#include "cli/server/proxy/tls_client.h"

#include <array>
#include <exception>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "cli/server/http/wire.h"

namespace morla::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBufferSize = 32 * 1024;
// How much of an unsent request body is read and dropped to keep the client's
// connection after a failed forward.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bytes of the client's next request that are read (and kept) while watching the
// connection for a close during the answer.
constexpr std::size_t kWatchLimit = 64 << 10;

// Sends a piece of the request body to the agent: what the socket takes at once
// is written in this step, the rest is waited for. When the last piece goes out
// at once, the exchange marks the body sent before the agent can have answered,
// so that the answer always finds the connection fit to go back to the pool.
template <class Buffers>
asio::awaitable<boost::system::error_code> SendToAgent(TimedSocket& io, Buffers parts) {
  tcp::socket& socket = io.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::size_t sent = ec ? 0 : socket.write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return ec;
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(sent);
  if (beast::buffer_bytes(rest) == 0) co_return ec;
  std::tie(ec, std::ignore) = co_await asio::async_write(io, rest, kTuple);
  co_return ec;
}

}  // namespace

template <class Stream>
Upload<Stream>::Upload(const asio::any_io_executor& strand, Stream& client,
                       TimedStream<Stream>& client_io, beast::flat_buffer& client_buffer,
                       Request request, UploadListener& listener)
    : strand_(strand),
      client_(client),
      client_io_(client_io),
      client_buffer_(client_buffer),
      request_(request),
      listener_(listener),
      body_(request.has_body ? Body::kPending : Body::kNone),
      ended_(strand) {}

template <class Stream>
void Upload<Stream>::Start(TimedSocket* agent, std::shared_ptr<void> owner) {
  agent_ = agent;
  state_ = request_.has_body ? State::kSending : State::kWatching;
  asio::co_spawn(strand_, Run(this, owner),
                 asio::bind_executor(strand_, [this, owner](std::exception_ptr) {
                   state_ = State::kEnded;
                   ended_.Set();
                 }));
}

template <class Stream>
asio::awaitable<void> Upload<Stream>::Stop() {
  if (state_ == State::kIdle || state_ == State::kEnded) co_return;
  state_ = State::kStopping;
  boost::system::error_code ignored;
  beast::get_lowest_layer(client_).cancel(ignored);
  if (body_ == Body::kPending && agent_ != nullptr) agent_->socket().close(ignored);
  co_await ended_.Wait();
}

template <class Stream>
asio::awaitable<void> Upload<Stream>::Run(Upload* self, std::shared_ptr<void> owner) {
  (void)owner;  // holds the exchange until the upload ends
  if (self->request_.has_body) {
    co_await self->SendBody();
    if (self->body_ != Body::kSent || self->Stopping()) co_return;
  }
  self->state_ = State::kWatching;
  co_await self->Watch();
}

template <class Stream>
void Upload<Stream>::AgentFailed(const boost::system::error_code& ec) {
  body_ = Body::kFailed;
  listener_.AgentWriteFailed(ec);
}

template <class Stream>
void Upload<Stream>::ClientBodyFailed(const boost::system::error_code& ec) {
  const bool gone = http::PeerLeft(ec);
  unsigned status = 502;
  std::string what = ec.message();
  if (ec == asio::error::timed_out) {
    status = 408;
    what = "i/o timeout";
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    status = 431;  // trailers, or a chunk line, longer than the proxy holds
  } else if (!gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    status = 400;
  }
  listener_.ClientFailed("read request body: " + what, status, gone);
}

template <class Stream>
asio::awaitable<void> Upload<Stream>::SendBody() {
  std::vector<char> buf(kCopyBufferSize);
  auto& p = request_.parser;
  while (!p.is_done() && !Stopping()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(client_io_, client_buffer_, p, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = buf.size() - p.get().body().size;
    if (Stopping()) co_return;
    if (got > 0) {
      boost::system::error_code wec;
      if (request_.chunked) {
        std::string size = ChunkSize(got);
        std::array<asio::const_buffer, 3> parts = {
            asio::buffer(size), asio::buffer(buf.data(), got), asio::buffer("\r\n", 2)};
        wec = co_await SendToAgent(*agent_, parts);
      } else {
        wec = co_await SendToAgent(*agent_, asio::buffer(buf.data(), got));
      }
      if (Stopping()) co_return;
      if (wec) {
        AgentFailed(wec);
        co_return;
      }
    }
    if (ec) {
      ClientBodyFailed(ec);
      co_return;
    }
  }
  if (Stopping()) co_return;
  if (request_.chunked) {
    std::string last = "0\r\n" + TrailerLines(p.get(), request_.head_fields) + "\r\n";
    boost::system::error_code wec = co_await SendToAgent(*agent_, asio::buffer(last));
    if (Stopping()) co_return;
    if (wec) {
      AgentFailed(wec);
      co_return;
    }
  }
  body_ = Body::kSent;
  listener_.BodySent();
}

// A close while the agent is still busy cancels the exchange. Bytes that arrive
// instead are the client's next request and stay buffered; an end of its sending
// side after them is no close (it may wait for the answers).
template <class Stream>
asio::awaitable<void> Upload<Stream>::Watch() {
  while (!Stopping() && client_buffer_.size() < kWatchLimit) {
    const bool pending = client_buffer_.size() != 0;
    auto [ec, n] = co_await client_.async_read_some(client_buffer_.prepare(4096), kTuple);
    client_buffer_.commit(n);
    if (Stopping()) co_return;
    if (ec == asio::error::eof && pending) co_return;
    if (ec) {
      listener_.ClientFailed("client closed the connection", 502, true);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<bool> Upload<Stream>::Drain() {
  auto& p = request_.parser;
  std::vector<char> buf(kCopyBufferSize);
  std::size_t dropped = 0;
  while (!p.is_done() && dropped <= kDrainLimit) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(client_io_, client_buffer_, p, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    dropped += buf.size() - p.get().body().size;
    if (ec) co_return false;
  }
  if (p.is_done()) body_ = Body::kSent;
  co_return true;
}

template class Upload<tcp::socket>;
template class Upload<TlsClientStream>;

}  // namespace morla::proxy
