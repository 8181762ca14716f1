#pragma once

// The byte stream of one HTTP connection: plain TCP, or TLS over TCP when the
// server has a certificate.
//
// One concrete type rather than a session templated over its stream: the
// session, Context and the handlers that stream an answer stay compiled once,
// and the choice costs the plain path one predictable branch per operation.
// Every asynchronous operation goes through asio::async_initiate to the TCP
// stream or to the TLS stream, with the caller's handler moved as it is: no
// allocation, no virtual call. The TLS state lives in an object of its own
// (allocated once per TLS connection), so a plain connection carries one empty
// pointer more than before.
//
// With TLS, decrypted bytes may wait inside the TLS layer while the socket
// itself has nothing to read: whoever waits for a request reads through the
// stream, never waits on the socket's readability (see Tls()).

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace morla::http {

// A TLS connection's state: its stream (over the TCP socket) and the context
// it was made with (kept for the connection's life, whatever the server loads
// later).
struct TlsStream {
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  TlsStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : context(std::move(ctx)), stream(std::move(socket), *context) {}
  explicit TlsStream(Stream s) : stream(std::move(s)) {}

  std::shared_ptr<boost::asio::ssl::context> context;
  Stream stream;
};

class ConnStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // Plain TCP.
  explicit ConnStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // TLS on `socket` with `ctx` (server side); Handshake before anything else.
  ConnStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : plain_(socket.get_executor()),
        tls_(std::make_unique<TlsStream>(std::move(socket), std::move(ctx))) {}

  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  executor_type get_executor() { return plain_.get_executor(); }

  bool Tls() const { return tls_ != nullptr; }
  // The TCP socket beneath (for a TLS connection, the one under the TLS layer).
  boost::asio::ip::tcp::socket& socket() {
    return tls_ ? tls_->stream.next_layer() : plain_.socket();
  }
  // The plain stream (its timer serves the plain path's lingering close); empty
  // for a TLS connection.
  boost::beast::tcp_stream& Plain() { return plain_; }
  // The TLS stream; only when Tls().
  TlsStream::Stream& TlsLayer() { return tls_->stream; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        ReadInit{this}, token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        WriteInit{this}, token, buffers);
  }

 private:
  struct ReadInit {
    ConnStream* self;
    template <class Handler, class MutableBuffers>
    void operator()(Handler&& handler, const MutableBuffers& buffers) const {
      if (self->tls_) {
        self->tls_->stream.async_read_some(buffers, std::forward<Handler>(handler));
      } else {
        self->plain_.async_read_some(buffers, std::forward<Handler>(handler));
      }
    }
  };
  struct WriteInit {
    ConnStream* self;
    template <class Handler, class ConstBuffers>
    void operator()(Handler&& handler, const ConstBuffers& buffers) const {
      if (self->tls_) {
        self->tls_->stream.async_write_some(buffers, std::forward<Handler>(handler));
      } else {
        self->plain_.async_write_some(buffers, std::forward<Handler>(handler));
      }
    }
  };

  boost::beast::tcp_stream plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace morla::http
