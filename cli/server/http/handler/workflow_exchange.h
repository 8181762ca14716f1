#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "cli/server/http/handler/workflow_client.h"
#include "cli/server/http/handler/workflow_target.h"
#include "cli/server/http/handler/workflow_timed_socket.h"

namespace morla::handler {

// The client's connection as the HTTP session hands it over: the socket, the
// bytes read past the request head, and the parser holding the head.
struct ProxyStreams {
  boost::asio::ip::tcp::socket& client;
  boost::beast::flat_buffer& client_buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body>& head;
  boost::asio::ip::tcp::endpoint peer;
  // Called once the client's connection has switched protocols (101).
  std::function<void()> on_switched;
};

// Time limits of one exchange; zero is no limit.
struct ProxyLimits {
  // Opening a connection to the agent; unset: the forwarding client's own limit.
  std::optional<WaitDuration> connect;
  // For the agent's answer head: from the end of the request to the end of the
  // head (restarted by each informational answer). After it: between two reads.
  WaitDuration agent_read{};
  WaitDuration agent_send{};   // a write to the agent that makes no progress
  WaitDuration client_body{};  // between two reads of the client's request body
  WaitDuration client_send{};  // a write to the client that makes no progress
};

// What the exchange wrote to the client.
struct ProxyOutcome {
  unsigned status = 0;
  bool keep_alive = false;   // the connection may serve a further request
  std::string abort_error;   // the answer broke off midway and was left incomplete
  std::string client_error;  // why the client's request was refused (a 4xx or 501)
};

// Forwards one request to the target and streams the answer back to the
// client. Failures before the agent's answer are logged ("proxy error: ...")
// and answered 502 with an empty body, 504 when the agent did not connect, take
// the request or answer within the limits. A request that cannot be forwarded
// safely (its body framing, its path) is refused before anything is sent.
// Returns once nothing of the exchange touches the client's connection any more.
boost::asio::awaitable<ProxyOutcome> ServeProxy(ForwardingClient& forwarder, ProxyTarget target,
                                                ProxyStreams streams, ProxyLimits limits = {});

}  // namespace morla::handler
