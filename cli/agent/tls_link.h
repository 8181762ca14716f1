#pragma once

// TLS for the agent's link to the server: the client context (TLS 1.2 and 1.3, the
// server verified against a CA and by its name or address, the agent's own
// certificate presented) and the session of one connection. The handshake and the
// JSON-RPC connection over it are rpc::TlsHandshake and rpc::RpcConnection.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cli/agent/options.h"
#include "pkg/errors/error.h"
#include "pkg/rpc/tls_io.h"

namespace morla::agent {

// A client context from the files: TLS 1.2 or 1.3 with forward-secret AEAD suites,
// peer verification on. Errors name the file at fault.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext(const TlsOptions& options);

// A session over `socket` from `ctx` that checks `expected` (a DNS name or an IP
// address) against the server's certificate during the handshake, and sends it as
// SNI when it is a name.
Result<rpc::SslPtr> NewClientSession(boost::asio::ssl::context& ctx,
                                     boost::asio::ip::tcp::socket& socket,
                                     const std::string& expected);

// A short text for a TLS failure, with OpenSSL's reason ("certificate verify failed").
std::string TlsErrorText(const boost::system::error_code& ec, SSL* ssl = nullptr);

}  // namespace morla::agent
