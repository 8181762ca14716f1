#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "cli/server/proxy/forwarding_client.h"
#include "cli/server/proxy/parsers.h"
#include "cli/server/proxy/target.h"
#include "cli/server/proxy/timed_stream.h"

namespace morla::proxy {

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

// The client's side of an exchange, owned by the exchange while it runs: the
// client's stream (a TCP socket, or a stream layered over one), the bytes read
// past the request head, and the client's address.
template <class Stream>
struct ClientSide {
  Stream stream;
  boost::beast::flat_buffer buffer;
  boost::asio::ip::tcp::endpoint peer;
  // Called once the client's connection has switched protocols (101).
  std::function<void()> on_switched;
};

// An exchange handed back: what it wrote, the client's side, and the request
// head (the head parser's state was taken over by the exchange).
template <class Stream>
struct Served {
  ProxyOutcome outcome;
  ClientSide<Stream> client;
  boost::beast::http::request_header<> head;
  // An internal fault ended the exchange; nothing touches the client's stream
  // any more, and the caller decides what becomes of it.
  std::exception_ptr failure;
};

// Forwards one request to the target and streams the answer back to the
// client. Failures before the agent's answer are logged ("proxy error: ...")
// and answered 502 with an empty body, 504 when the agent did not connect, take
// the request or answer within the limits. A request that cannot be forwarded
// safely (its body framing, its path) is refused before anything is sent.
// `head` has read the request head from `client`; its state moves into the
// exchange. Returns once nothing of the exchange touches the client's side any more.
template <class Stream>
boost::asio::awaitable<Served<Stream>> ServeProxy(ForwardingClient& forwarder, ProxyTarget target,
                                                  ClientSide<Stream> client, HeadParser&& head,
                                                  ProxyLimits limits = {});

extern template boost::asio::awaitable<Served<boost::asio::ip::tcp::socket>> ServeProxy(
    ForwardingClient&, ProxyTarget, ClientSide<boost::asio::ip::tcp::socket>, HeadParser&&,
    ProxyLimits);

}  // namespace morla::proxy
