#pragma once

// Blocking clients for tests of a TLS listener: an HTTPS connection that can
// offer old protocol versions and show the certificate it was served, a plain
// TCP exchange to send the TLS port what it must refuse, and the certificate
// files of scripts/make-certs.sh. Header-only, so that unit tests use it
// without the end-to-end support library.

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morla::test {

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces `to` by a copy of `from` in one rename, as an operator rotating a
// certificate would.
inline void ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::filesystem::path tmp = to.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << ReadWholeFile(from);
  }
  std::filesystem::rename(tmp, to);
}

// Certificates made by the project's script into `dir`: ca.crt, server.crt and
// server.key (for localhost and 127.0.0.1).
inline bool MakeCerts(const std::filesystem::path& dir) {
  const std::string cmd = std::string(MORLA_SOURCE_ROOT) + "scripts/make-certs.sh -d '" +
                          dir.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "server.key");
}

// The first certificate of a PEM file (the leaf of a chain).
inline std::string FirstCertificate(const std::filesystem::path& path) {
  const std::string all = ReadWholeFile(path);
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::size_t at = all.find(end);
  return at == std::string::npos ? all : all.substr(0, at + end.size());
}

inline void SetSocketTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct TlsAnswer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool keep_alive = true;
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// A blocking HTTPS connection to 127.0.0.1; every read and write gives up
// after `timeout`.
class TlsConnection {
 public:
  // `ca` empty: the server's certificate is not verified. `max_version` 0: the
  // library's newest; otherwise the newest offered, with old ciphers allowed.
  TlsConnection(int port, const std::filesystem::path& ca, int max_version = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : ctx_(boost::asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
    if (!ca.empty()) {
      ctx_.load_verify_file(ca.string());
      stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    }
    if (max_version != 0) {
      SSL_set_min_proto_version(stream_.native_handle(), 0);
      SSL_set_max_proto_version(stream_.native_handle(), max_version);
      SSL_set_cipher_list(stream_.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    boost::system::error_code ec;
    stream_.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    SetSocketTimeouts(stream_.next_layer().native_handle(), timeout);
    stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    handshake_error_ = ec;
    connected_ = !ec;
  }

  bool Connected() const { return connected_; }
  boost::system::error_code HandshakeError() const { return handshake_error_; }

  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  std::optional<TlsAnswer> Read() {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256 << 20);
    boost::system::error_code ec;
    bhttp::read(stream_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    TlsAnswer a;
    a.status = parser.get().result_int();
    a.keep_alive = parser.get().keep_alive();
    for (const auto& f : parser.get()) a.headers.insert(f.name_string(), f.value());
    a.body = parser.get().body();
    return a;
  }

  std::optional<TlsAnswer> Request(std::string_view method, std::string_view target,
                                   std::string_view body = {}) {
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n";
    req += body;
    if (!Send(req)) return std::nullopt;
    return Read();
  }
  std::optional<TlsAnswer> Get(std::string_view target) { return Request("GET", target); }

  // Reads what follows the last answer (after a 101) into `out`, up to `n` bytes.
  bool ReadBytes(std::string& out, std::size_t n) {
    if (buffer_.size() > 0) {
      const std::size_t take = std::min(n, buffer_.size());
      out.append(static_cast<const char*>(buffer_.data().data()), take);
      buffer_.consume(take);
    }
    char tmp[4096];
    while (out.size() < n) {
      boost::system::error_code ec;
      const std::size_t got = stream_.read_some(boost::asio::buffer(tmp), ec);
      out.append(tmp, got);
      if (ec) return out.size() >= n;
    }
    return true;
  }

  // The error of the next read: eof after the server's close_notify.
  boost::system::error_code ReadEnd() {
    char c;
    boost::system::error_code ec;
    stream_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec;
  }

  // The server's certificate in PEM.
  std::string PeerCertificatePem() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (cert == nullptr) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    return out;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code handshake_error_;
  bool connected_ = false;
};

// Plain TCP to 127.0.0.1: sends `bytes` and returns what came back before the
// server closed the connection; nullopt when it stayed open for `timeout`.
inline std::optional<std::string> PlainExchange(
    int port, std::string_view bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return std::nullopt;
  SetSocketTimeouts(s.native_handle(), timeout);
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  std::string got;
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return got;
    if (ec) return std::nullopt;  // timed out: still open
  }
}

}  // namespace morla::test
