#include "cli/agent/tls_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morla::agent {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// TLS 1.2 suites: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
constexpr std::size_t kRelayBuffer = 16 * 1024;

Error FileError(const char* what, const std::string& file, const boost::system::error_code& ec) {
  return Error(ErrorKind::kInvalidInput,
               std::string("cannot load the ") + what + " " + file + ": " + TlsErrorText(ec));
}

// Both halves of one relay; whichever pump ends first closes everything.
struct Relay {
  std::shared_ptr<TlsStream> tls;
  asio::local::stream_protocol::socket local;
  bool closed = false;

  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    local.shutdown(asio::socket_base::shutdown_both, ignored);
    local.close(ignored);
    tls->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    tls->lowest_layer().close(ignored);
  }
};

// Copies from one side to the other until either ends; then closes both.
template <class From, class To>
asio::awaitable<void> Pump(std::shared_ptr<Relay> relay, From& from, To& to) {
  try {
    auto buf = std::make_unique<char[]>(kRelayBuffer);
    for (;;) {
      auto [rerr, n] = co_await from.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kAwait);
      if (n > 0) {
        auto [werr, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kAwait);
        if (werr) break;
      }
      if (rerr) break;
    }
  } catch (const std::exception&) {
    // Out of memory: the link ends like on any failure.
  }
  relay->Close();
}

// From the server to the JSON-RPC connection.
asio::awaitable<void> Downstream(std::shared_ptr<Relay> relay) {
  TlsStream& from = *relay->tls;
  co_await Pump(relay, from, relay->local);
}

// From the JSON-RPC connection to the server.
asio::awaitable<void> Upstream(std::shared_ptr<Relay> relay) {
  TlsStream& to = *relay->tls;
  co_await Pump(relay, relay->local, to);
}

}  // namespace

std::string TlsErrorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const unsigned long code = static_cast<unsigned long>(ec.value());
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : ec.message();
    return text;
  }
  if (ec == ssl::error::stream_truncated) return "the peer closed the stream during TLS";
  return ec.message();
}

Result<std::shared_ptr<ssl::context>> MakeClientContext(const TlsOptions& options) {
  Result<std::shared_ptr<ssl::context>> r;
  if (options.cert_file.empty() || options.key_file.empty() || options.ca_file.empty()) {
    r.err = Error(ErrorKind::kInvalidInput, "TLS needs a certificate, its key and a CA file");
    return r;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    r.err = Error("cannot set the TLS cipher suites");
    return r;
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(options.cert_file, ec);
  if (ec) {
    r.err = FileError("certificate", options.cert_file, ec);
    return r;
  }
  ctx->use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) {
    r.err = FileError("private key", options.key_file, ec);
    return r;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    r.err = Error(ErrorKind::kInvalidInput, "the private key " + options.key_file +
                                                " does not belong to the certificate " +
                                                options.cert_file);
    return r;
  }
  ctx->load_verify_file(options.ca_file, ec);
  if (ec) {
    r.err = FileError("CA file", options.ca_file, ec);
    return r;
  }
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  r.value = std::move(ctx);
  return r;
}

Error PrepareClient(TlsStream& stream, const std::string& expected) {
  boost::system::error_code ec;
  asio::ip::make_address(expected, ec);
  if (ec) {
    // A name: sent as SNI so that a server with several certificates picks this one.
    if (SSL_set_tlsext_host_name(stream.native_handle(), expected.c_str()) != 1) {
      ERR_clear_error();
      return Error(ErrorKind::kInvalidInput, "cannot send the server name " + expected);
    }
  }
  stream.set_verify_callback(ssl::host_name_verification(expected), ec);
  if (ec) return Error("cannot set the server name check: " + ec.message());
  return {};
}

Result<tcp::socket> StartRelay(std::shared_ptr<TlsStream> stream) {
  Result<tcp::socket> r{tcp::socket(stream->get_executor()), {}};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    r.err = Error(std::string("cannot make the TLS relay: ") + std::strerror(errno));
    return r;
  }
  boost::system::error_code ec;
  // The JSON-RPC connection takes a TCP socket type; the descriptor is a local
  // stream socket, which reads, writes and shuts down the same way.
  r.value.assign(tcp::v6(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    r.err = Error("cannot make the TLS relay: " + ec.message());
    return r;
  }
  auto relay = std::make_shared<Relay>(Relay{
      std::move(stream), asio::local::stream_protocol::socket(r.value.get_executor()), false});
  relay->local.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    r.value.close(ec);
    r.err = Error("cannot make the TLS relay: " + ec.message());
    return r;
  }
  asio::co_spawn(relay->local.get_executor(), Downstream(relay), asio::detached);
  asio::co_spawn(relay->local.get_executor(), Upstream(relay), asio::detached);
  return r;
}

}  // namespace morla::agent
