/*
 * Prepares the agent's side of a TLS link in two stages. MakeClientContext loads certificate, key
 * and CA into a context and returns at the first step that fails, with no context in the result.
 * NewClientSession then makes a session for one socket and sets the server name or address to
 * expect, which must happen before the caller starts the handshake.
 */
#include "cli/agent/tls_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include <boost/asio/ip/address.hpp>

namespace morla::agent {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// TLS 1.2 suites: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

Error FileError(const char* what, const std::string& file, const boost::system::error_code& ec) {
  return Error(ErrorKind::kInvalidInput,
               std::string("cannot load the ") + what + " " + file + ": " + TlsErrorText(ec));
}

}  // namespace

std::string TlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  return rpc::TlsErrorText(ec, ssl);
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
  // This list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting, which
  // stays at its default.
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
  // The certificate is loaded before the key, so OpenSSL compares the two here already: a key of
  // another certificate fails with "key values mismatch".
  ctx->use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) {
    r.err = FileError("private key", options.key_file, ec);
    return r;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    // Empties OpenSSL's error queue for this thread, or a later call could report this old failure
    // as its own.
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
  // Covers the chain up to the CA. Whether the certificate names the right server is set per
  // session in NewClientSession.
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  r.value = std::move(ctx);
  return r;
}

Result<rpc::SslPtr> NewClientSession(ssl::context& ctx, tcp::socket& socket,
                                     const std::string& expected) {
  Result<rpc::SslPtr> r = rpc::NewLinkSsl(ctx.native_handle(), socket, rpc::TlsRole::kClient);
  if (r.err) return r;
  SSL* session = r.value.get();
  boost::system::error_code ec;
  asio::ip::make_address(expected, ec);
  int set = 0;
  if (ec) {
    // A name: sent as SNI so that a server with several certificates picks this one,
    // and matched against the certificate's DNS names.
    set = SSL_set_tlsext_host_name(session, expected.c_str()) == 1 &&
          SSL_set1_host(session, expected.c_str()) == 1;
  } else {
    // An address: matched against the certificate's IP addresses.
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), expected.c_str());
  }
  if (set != 1) {
    ERR_clear_error();
    r.err = Error(ErrorKind::kInvalidInput, "cannot check the server name " + expected);
    // Drops the session, so that no caller can start a handshake without the name check.
    r.value.reset();
  }
  return r;
}

}  // namespace morla::agent
