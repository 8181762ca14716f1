#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cli/server/proxy/timed_stream.h"

namespace morla::proxy {

// The two ends of a connection that has switched protocols (101).
template <class Stream>
struct TunnelEnds {
  Stream& client;
  TimedStream<Stream>& client_io;            // under the client's send limit
  boost::beast::flat_buffer& client_buffer;  // client bytes read past the request
  TimedSocket& agent;                        // under the agent's send limit
  boost::beast::flat_buffer& agent_buffer;   // agent bytes read past the 101 head
};

// Copies bytes both ways until one side closes or fails, then ends the other
// direction and closes the agent's connection. Reads wait as long as the
// connection lasts (a switched protocol may stay quiet for long); writes are
// under the send limits. Runs on the strand it is awaited on; the direction
// from the client runs beside it there and holds `owner` until it ends.
template <class Stream>
boost::asio::awaitable<void> RunTunnel(TunnelEnds<Stream> ends, std::shared_ptr<void> owner);

extern template boost::asio::awaitable<void> RunTunnel(TunnelEnds<boost::asio::ip::tcp::socket>,
                                                       std::shared_ptr<void>);

}  // namespace morla::proxy
