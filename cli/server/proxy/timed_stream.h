#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace morla::proxy {

using WaitDuration = std::chrono::steady_clock::duration;

// A time limit given anew to every wait of one kind on a socket (its reads, or its
// writes). When a wait outlasts it, the socket's pending operations are cancelled
// and Stop() reports it. The waits and the timer's handler must run on one strand
// (`ex`, the executor the waits complete on): the handler cancels the socket.
class WaitLimit {
 public:
  WaitLimit(const boost::asio::any_io_executor& ex, WaitDuration limit);
  ~WaitLimit();
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

  WaitDuration limit() const { return limit_; }
  // Starts the clock for a wait on `socket`; does nothing when the limit is zero.
  void Start(boost::asio::ip::tcp::socket& socket);
  // Stops the clock; true when the limit had passed and the wait was cancelled for it.
  bool Stop();
  // Some wait ran out of time. Its cancellation also ends other operations on the
  // socket (with operation_aborted): this tells them why.
  bool Fired() const;

 private:
  struct State;
  WaitDuration limit_;
  std::shared_ptr<State> state_;
};

// A stream whose every read and every write has a time limit of its own (zero:
// none): "between two reads", "a write that makes no progress". A wait that times
// out ends with asio::error::timed_out. Usable with Asio's and Beast's stream
// algorithms, from coroutines on the strand given as `ex`. `Stream` is a TCP
// socket, or a stream layered over one (the limits cancel the socket beneath).
template <class Stream>
class TimedStream {
 public:
  using executor_type = typename Stream::executor_type;

  TimedStream(Stream& stream, const boost::asio::any_io_executor& ex, WaitDuration read_limit,
              WaitDuration write_limit)
      : stream_(&stream), read_(ex, read_limit), write_(ex, write_limit) {}

  executor_type get_executor() { return stream_->get_executor(); }
  Stream& stream() { return *stream_; }
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(*stream_); }
  bool ReadTimedOut() const { return read_.Fired(); }
  bool WriteTimedOut() const { return write_.Fired(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TransferOp<MutableBuffers, false>{*stream_, read_, buffers}, token, *stream_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TransferOp<ConstBuffers, true>{*stream_, write_, buffers}, token, *stream_);
  }

  // Waits until the socket beneath is readable (under the read limit) or writable
  // (under the write limit).
  template <class Token>
  auto async_wait(boost::asio::ip::tcp::socket::wait_type what, Token&& token) {
    WaitLimit& limit = what == boost::asio::ip::tcp::socket::wait_read ? read_ : write_;
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        WaitOp{socket(), limit, what}, token, *stream_);
  }

 private:
  static void Timed(WaitLimit& limit, boost::system::error_code& ec) {
    if (limit.Stop() && ec == boost::asio::error::operation_aborted) {
      ec = boost::asio::error::timed_out;
    }
  }

  template <class Buffers, bool kWrite>
  struct TransferOp {
    Stream& stream;
    WaitLimit& limit;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        limit.Start(boost::beast::get_lowest_layer(stream));
        if constexpr (kWrite) {
          stream.async_write_some(buffers, std::move(self));
        } else {
          stream.async_read_some(buffers, std::move(self));
        }
        return;
      }
      Timed(limit, ec);
      self.complete(ec, n);
    }
  };

  struct WaitOp {
    boost::asio::ip::tcp::socket& socket;
    WaitLimit& limit;
    boost::asio::ip::tcp::socket::wait_type what;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!started) {
        started = true;
        limit.Start(socket);
        socket.async_wait(what, std::move(self));
        return;
      }
      Timed(limit, ec);
      self.complete(ec);
    }
  };

  Stream* stream_;
  WaitLimit read_;
  WaitLimit write_;
};

// The agent's side, and today's client side: a plain TCP socket.
using TimedSocket = TimedStream<boost::asio::ip::tcp::socket>;

}  // namespace morla::proxy
