#pragma once

// TLS for the agent's link to the server: the client context (TLS 1.2 and 1.3, the
// server verified against a CA and by its name or address, the agent's own
// certificate presented), the handshake under a time limit, and a relay that hands
// the JSON-RPC connection a plain local socket whose bytes travel inside the TLS
// stream unchanged.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "cli/agent/options.h"
#include "pkg/errors/error.h"

namespace morla::agent {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client context from the files: TLS 1.2 or 1.3 with forward-secret AEAD suites,
// peer verification on. Errors name the file at fault.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext(const TlsOptions& options);

// Verifies `expected` (a DNS name or an IP address) against the peer's certificate
// during the handshake, and sends it as SNI when it is a name.
Error PrepareClient(TlsStream& stream, const std::string& expected);

// The local end of a relay for `stream` (handshake done): bytes written to it go
// out through TLS, bytes that arrive through TLS can be read from it. The relay
// ends when either side ends or fails, closing both. Runs on the stream's executor.
Result<boost::asio::ip::tcp::socket> StartRelay(std::shared_ptr<TlsStream> stream);

// A short text for a TLS failure, with OpenSSL's reason ("certificate verify failed").
std::string TlsErrorText(const boost::system::error_code& ec);

}  // namespace morla::agent
