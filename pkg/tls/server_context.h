#pragma once

// TLS for the server's listeners: contexts made from PEM files with the settings
// every listener shares, and a holder that makes a new context when the files
// change, so that certificates are rotated without a restart.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "pkg/errors/error.h"

namespace morla::tls {

struct ServerFiles {
  std::string cert_file;  // PEM: the certificate, then its chain
  std::string key_file;   // PEM: its private key
  // PEM: CA(s) a client certificate must chain to; empty asks no certificate of
  // the client (HTTPS), set requires one (the agent link's mutual TLS).
  std::string client_ca_file;

  bool operator==(const ServerFiles&) const = default;
};

// A server context: TLS 1.2 and 1.3 only; for TLS 1.2 ECDHE key exchange with
// AES-GCM or ChaCha20-Poly1305 and the server's order of preference; no
// compression, no renegotiation, no session tickets (resumption stays in the
// server's cache). Errors name the file at fault.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(const ServerFiles& files);

// The context for new connections, made again from the files when one of them
// has changed (its modification time, size or inode: a rename over it counts).
// The files are looked at, at most once per check interval, by the call to
// Current that finds the interval passed; a new context that cannot be made
// (a key that does not match, a file half written) leaves the last good one in
// use and is tried again at the next check. Connections keep the context they
// started with. Thread-safe.
class ReloadingContext {
 public:
  static Result<std::shared_ptr<ReloadingContext>> Create(
      ServerFiles files, std::chrono::milliseconds check_interval = std::chrono::seconds(1));

  ReloadingContext(const ReloadingContext&) = delete;
  ReloadingContext& operator=(const ReloadingContext&) = delete;

  std::shared_ptr<boost::asio::ssl::context> Current();

  // How many contexts have been made (1 after Create), and the error of the last
  // attempt that failed since the last success (empty when none).
  std::uint64_t Generation() const;
  Error LastError() const;

 private:
  struct Stamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Stamps {
    Stamp cert, key, ca;
    bool operator==(const Stamps&) const = default;
  };

  ReloadingContext(ServerFiles files, std::chrono::milliseconds check_interval);
  Stamps Look() const;

  const ServerFiles files_;
  const std::chrono::milliseconds check_interval_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps stamps_;
  std::chrono::steady_clock::time_point next_check_;
  std::uint64_t generation_ = 0;
  Error last_error_;
};

}  // namespace morla::tls
