#pragma once

// Mutual TLS on the agent port: the handshake of an accepted connection and what its
// certificate allows.
//
// With TLS on, a connection is served only after a handshake in which the agent
// presented a certificate that chains to the client CA (the context requires one).
// It is then registered under its source address only when the certificate names
// that address as an IP SAN (trust kAddress), or, when allow_any_address is set,
// whatever it names (trust kAnyAddress). A connection whose handshake fails or takes
// longer than the handshake limit, or whose certificate names another address, is
// closed and never reaches the registry. Each refusal is one warn record naming the
// peer and the reason, at most kRefusalRecordsPerSecond of them a second; the next
// record counts the ones left out.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/rpc/tls_io.h"
#include "pkg/tls/server_context.h"

namespace morla::agents {

inline constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{10};
inline constexpr std::size_t kDefaultMaxTlsHandshakes = 256;
inline constexpr std::size_t kRefusalRecordsPerSecond = 10;

// TLS on the agent link; no context: plain TCP.
struct LinkTls {
  // The server's certificate and the client CA; each new connection takes Current().
  std::shared_ptr<tls::ReloadingContext> context;
  // Register an agent whose certificate does not name its source address.
  bool allow_any_address = false;
  // The time a handshake may take; 0 is none.
  std::chrono::milliseconds handshake_timeout = kDefaultTlsHandshakeTimeout;
  // Handshakes in progress at once; the listener accepts no more until one ends.
  // 0 is no bound.
  std::size_t max_handshakes = kDefaultMaxTlsHandshakes;

  bool Enabled() const { return context != nullptr; }
};

// How a connection proved the address it is registered under. An agent registered
// for a host is replaced by a new connection from that host only when the new one
// has at least the same trust.
enum class Trust {
  kPlain = 0,       // no TLS: as the agent link always was
  kAnyAddress = 1,  // a certificate of the CA, allowed by allow_any_address
  kAddress = 2,     // a certificate of the CA that names the source address
};

// Warn records of refused connections, at most kRefusalRecordsPerSecond a second.
class RefusalLog {
 public:
  void Report(const std::string& message);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

// The outcome of a handshake: the session and its trust, or a refusal (already
// reported; the caller closes the socket).
struct Admission {
  rpc::SslPtr session;
  Trust trust = Trust::kPlain;
  bool admitted = false;
};

// Runs the handshake of an accepted connection and checks its certificate against
// `peer`'s address. Must run on a strand that is `socket`'s executor.
boost::asio::awaitable<Admission> AdmitTls(boost::asio::ip::tcp::socket& socket,
                                           boost::asio::ip::tcp::endpoint peer, const LinkTls& tls,
                                           RefusalLog& refusals);

}  // namespace morla::agents
