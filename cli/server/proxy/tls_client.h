#pragma once

// The client's stream of a request that came over HTTPS: the exchange runs on it
// as on a plain socket (the templates are instantiated for both).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace morla::proxy {

using TlsClientStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

}  // namespace morla::proxy
