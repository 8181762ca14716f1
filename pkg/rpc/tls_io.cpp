/*
 * Runs TLS straight over a non-blocking socket. NewLinkSsl prepares the SSL object and its role,
 * TlsHandshake must then complete, and after that TlsReadSome and TlsWrite use the same object.
 * Their loops share one pattern: clear OpenSSL's error queue and errno, make the call, and
 * classify the result with SSL_get_error. WaitFor then picks the readiness to wait for before the
 * call is repeated, or SslFailure turns the failure into an error_code. TlsErrorText makes such a
 * code readable.
 */
#include "pkg/rpc/tls_io.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::rpc {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited wait return its error_code in a tuple instead of throwing, so the loops can
// test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown reason";
}

// The error of an SSL call that failed with `ssl_error` (SSL_get_error), `saved_errno`
// being errno right after the call. Clears OpenSSL's error queue.
error_code SslFailure(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With an empty queue the socket call itself failed and errno holds the cause; errno still 0
  // means the connection ended without a close_notify. Callers zero errno before the SSL call
  // because a stale value would be reported here.
  if (ssl_error == SSL_ERROR_SYSCALL && code == 0) {
    if (saved_errno == 0) return asio::ssl::error::stream_truncated;
    return error_code(saved_errno, boost::system::system_category());
  }
  if (code == 0) return asio::ssl::error::unexpected_result;
  // OpenSSL 3 reports such an end of file as a library error instead of a syscall failure; both
  // forms give the same code to the caller.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  // The packed OpenSSL code is kept whole, so that TlsErrorText can cast it back and look up its
  // reason.
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// What an SSL call that did not complete waits for; nullopt when it failed.
std::optional<tcp::socket::wait_type> WaitFor(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return tcp::socket::wait_read;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return tcp::socket::wait_write;
  return std::nullopt;
}

// The handshake's deadline, shared with the timer's handler, which may run after the
// handshake has ended (it then does nothing).
struct Deadline {
  tcp::socket* socket = nullptr;
  bool done = false;
  bool expired = false;
};

struct DeadlineHandler {
  std::shared_ptr<Deadline> deadline;
  void operator()(const error_code& ec) const {
    // Cancelling the timer cannot recall a handler that is already queued with success, so `ec`
    // alone is not enough: `done` keeps it from following a socket pointer that may no longer be
    // valid.
    if (ec || deadline->done) return;
    deadline->expired = true;
    error_code ignored;
    // The wait in progress ends with operation_aborted; the handshake sees the flag.
    deadline->socket->cancel(ignored);
  }
};

}  // namespace

Result<SslPtr> NewLinkSsl(SSL_CTX* ctx, tcp::socket& socket, TlsRole role) {
  Result<SslPtr> r;
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    r.err = Error("cannot start TLS: " + OpenSslReason());
    return r;
  }
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    r.err = Error("cannot start TLS: " + ec.message());
    return r;
  }
  // The descriptor stays the socket's: freeing the SSL object does not close it.
  if (SSL_set_fd(ssl.get(), static_cast<int>(socket.native_handle())) != 1) {
    r.err = Error("cannot start TLS: " + OpenSslReason());
    return r;
  }
  // Partial writes let SSL_write_ex succeed after a single record, and TlsWrite goes on from
  // there. The moving-buffer mode lets a retry pass another address, as long as the content is the
  // same.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (role == TlsRole::kServer) {
    SSL_set_accept_state(ssl.get());
    SSL_set_num_tickets(ssl.get(), 0);
  } else {
    SSL_set_connect_state(ssl.get());
  }
  r.value = std::move(ssl);
  return r;
}

awaitable<error_code> TlsHandshake(tcp::socket& socket, SSL* ssl, std::chrono::milliseconds limit) {
  auto deadline = std::make_shared<Deadline>();
  deadline->socket = &socket;
  std::optional<asio::steady_timer> timer;
  if (limit.count() > 0) {
    // On the handshake's own executor: its handler never runs beside an SSL call.
    auto executor = co_await asio::this_coro::executor;
    timer.emplace(executor, limit);
    timer->async_wait(DeadlineHandler{deadline});
  }
  error_code ec;
  for (;;) {
    // Tested on every pass: the socket may have been closed while the coroutine was suspended, and
    // the SSL object still holds the old descriptor number.
    if (!socket.is_open()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    const int saved_errno = errno;
    const int ssl_error = SSL_get_error(ssl, r);
    const std::optional<tcp::socket::wait_type> wait = WaitFor(ssl_error);
    if (!wait) {
      ec = SslFailure(ssl_error, saved_errno);
      break;
    }
    auto [wec] = co_await socket.async_wait(*wait, kTuple);
    // Comes before the test of `wec`: the deadline's cancel ends the wait with operation_aborted,
    // and the caller must get timed_out instead.
    if (deadline->expired) {
      ec = asio::error::timed_out;
      break;
    }
    if (wec) {
      ec = wec;
      break;
    }
  }
  deadline->done = true;
  if (timer) timer->cancel();
  co_return ec;
}

awaitable<std::tuple<error_code, std::size_t>> TlsReadSome(tcp::socket& socket, SSL* ssl,
                                                           asio::mutable_buffer buffer) {
  for (;;) {
    if (!socket.is_open())
      co_return std::tuple{error_code(asio::error::bad_descriptor), std::size_t{0}};
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    // Tried before any wait, since OpenSSL may already hold decrypted bytes while the socket has
    // nothing more to read; waiting first could hang.
    const int r = SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
    if (r == 1) co_return std::tuple{error_code(), n};
    const int saved_errno = errno;
    const int ssl_error = SSL_get_error(ssl, r);
    // The direction is OpenSSL's choice, not the operation's: a read may have to wait until the
    // socket is writable, and a write until it is readable.
    const std::optional<tcp::socket::wait_type> wait = WaitFor(ssl_error);
    if (!wait) co_return std::tuple{SslFailure(ssl_error, saved_errno), std::size_t{0}};
    auto [wec] = co_await socket.async_wait(*wait, kTuple);
    if (wec) co_return std::tuple{wec, std::size_t{0}};
  }
}

awaitable<std::tuple<error_code, std::size_t>> TlsWrite(
    tcp::socket& socket, SSL* ssl, std::span<const asio::const_buffer> buffers) {
  std::size_t total = 0;
  for (const asio::const_buffer& b : buffers) {
    const char* data = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      if (!socket.is_open()) co_return std::tuple{error_code(asio::error::bad_descriptor), total};
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl, data, left, &n);
      // One success may cover only part of the buffer: with full records of 16384 bytes, 40000
      // bytes take three passes of 16384, 16384 and 7232.
      if (r == 1) {
        data += n;
        left -= n;
        total += n;
        continue;
      }
      const int saved_errno = errno;
      const int ssl_error = SSL_get_error(ssl, r);
      const std::optional<tcp::socket::wait_type> wait = WaitFor(ssl_error);
      if (!wait) co_return std::tuple{SslFailure(ssl_error, saved_errno), total};
      // `data` and `left` are unchanged when the loop repeats, as OpenSSL requires: a retried
      // write must offer the same bytes again.
      auto [wec] = co_await socket.async_wait(*wait, kTuple);
      if (wec) co_return std::tuple{wec, total};
    }
  }
  co_return std::tuple{error_code(), total};
}

std::string TlsErrorText(const error_code& ec, SSL* ssl) {
  std::string text;
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text = reason ? reason : ec.message();
  } else if (ec == asio::ssl::error::stream_truncated) {
    text = "the peer closed the connection during TLS";
  } else if (ec == asio::error::timed_out) {
    text = "timed out";
  } else {
    text = ec.message();
  }
  if (ssl != nullptr) {
    // X509_V_OK is also the result when the peer sent no certificate, so nothing is appended then.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace morla::rpc
