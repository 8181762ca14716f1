#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cli/server/proxy/heads.h"
#include "cli/server/proxy/parsers.h"
#include "cli/server/proxy/timed_stream.h"

namespace morla::proxy {

// How an answer's body is framed for the client.
enum class Framing {
  kNone,        // no body (HEAD, 1xx, 204, 304)
  kLength,      // the agent's Content-Length, the body passed byte for byte
  kChunked,     // chunks, then the agent's trailers (an HTTP/1.1 client)
  kUntilClose,  // the body ends with the connection (an HTTP/1.0 client)
};

// The two connections of a relay.
template <class Stream>
struct RelayIo {
  TimedSocket& agent;  // under the agent's read limit
  boost::beast::flat_buffer& agent_buffer;
  TimedStream<Stream>& client;  // under the client's send limit
  // Called once the agent's answer has been read whole, before its last bytes
  // reach the client: its connection may go back to the pool then.
  std::function<void()> on_read_done;
  // Whether the client is known to have gone (a watch beside the relay may find out).
  std::function<bool()> client_gone;
};

// What the client receives of one answer after its head.
struct RelayPlan {
  Framing framing = Framing::kNone;
  bool gunzip = false;      // the agent's gzip body is decoded for the client
  bool flush_each = false;  // the head and every piece go out as they are ready
  std::string head;         // the answer head, sent with the first body bytes
  FieldCounts head_fields;  // the agent's head, to tell its trailers
};

// How a relay ended.
struct RelayEnd {
  std::string abort_error;     // the answer was left incomplete, and why
  bool client_failed = false;  // a write to the client failed: it is gone or too slow
};

// Sends the head, then the body with the plan's framing: kLength byte for byte
// (RelayBody), kChunked or kUntilClose as the parser reads it, decoded first when
// the plan says gunzip. A body that cannot be completed ends the relay with its
// abort error; what is held then still goes out, so that the client sees the
// answer end early. `parser` has read the agent's answer head.
template <class Stream>
boost::asio::awaitable<RelayEnd> RelayAnswer(RelayIo<Stream> io, ProxyResponseParser& parser,
                                             RelayPlan plan);

extern template boost::asio::awaitable<RelayEnd> RelayAnswer(RelayIo<boost::asio::ip::tcp::socket>,
                                                             ProxyResponseParser&, RelayPlan);

}  // namespace morla::proxy
