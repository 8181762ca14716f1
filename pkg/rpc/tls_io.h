#pragma once

// TLS on the agent link, driven by OpenSSL straight over the connection's
// non-blocking descriptor.
//
//   Result<SslPtr> ssl = NewLinkSsl(ctx->native_handle(), socket, TlsRole::kServer);
//   boost::system::error_code ec = co_await TlsHandshake(socket, ssl.value.get(), 10s);
//   auto conn = RpcConnection::Create(std::move(socket), std::move(ssl.value), handler);
//
// Why not Asio's ssl::stream: it keeps two 17 KiB record buffers per stream, filled
// with zeros at construction, and a BIO pair of two more, whatever the traffic. An
// agent link is idle nearly all the time, and a server holds thousands of them. Over
// the descriptor, with SSL_MODE_RELEASE_BUFFERS, an idle link keeps only OpenSSL's
// session state: its record buffers are given back as soon as they are empty.
//
// The operations wait for readiness on the socket (async_wait) and call SSL_read,
// SSL_write and SSL_do_handshake when it comes; they never block. A read and a write
// may be in progress at the same time, as long as the coroutines that await them run
// on one executor that runs one handler at a time (a strand, or an io_context run by
// one thread): OpenSSL is then never entered from two threads at once. Every operation fails at
// once with bad_descriptor once the socket is closed, so the descriptor is never used after its
// number may have gone to another connection.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/errors/error.h"

namespace morla::rpc {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

enum class TlsRole { kClient, kServer };

// A new SSL object over `socket`'s descriptor (made non-blocking), from `ctx`: its
// buffers released while empty, partial writes accepted, and no session tickets
// from a server (an agent does not resume; each ticket would keep a session in the
// server's cache).
Result<SslPtr> NewLinkSsl(SSL_CTX* ctx, boost::asio::ip::tcp::socket& socket, TlsRole role);

// Runs the handshake to its end, within `limit` (zero: no limit of its own).
// Fails with timed_out when the limit passes, with an error of Asio's SSL category
// (OpenSSL's reason: "certificate verify failed", "peer did not return a
// certificate", "wrong version number"...) or a socket error.
boost::asio::awaitable<boost::system::error_code> TlsHandshake(boost::asio::ip::tcp::socket& socket,
                                                               SSL* ssl,
                                                               std::chrono::milliseconds limit);

// Reads what is there, at least one byte: eof when the peer closed the stream with
// a close_notify, ssl::error::stream_truncated when it closed the connection
// without one.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsReadSome(
    boost::asio::ip::tcp::socket& socket, SSL* ssl, boost::asio::mutable_buffer buffer);

// Writes all of `buffers`, in order; returns how many bytes were taken whole by
// TLS when it fails.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsWrite(
    boost::asio::ip::tcp::socket& socket, SSL* ssl,
    std::span<const boost::asio::const_buffer> buffers);

// A short text for a TLS failure: OpenSSL's reason ("certificate verify failed"),
// with the verification's own reason when there is one ("certificate has
// expired"), or the socket error's message.
std::string TlsErrorText(const boost::system::error_code& ec, SSL* ssl = nullptr);

}  // namespace morla::rpc
