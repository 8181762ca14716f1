#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cli/server/proxy/timed_stream.h"

namespace morla::proxy {

// How a relay of a body of known length ended.
struct RelayResult {
  bool client_failed = false;     // writing to the client failed: it is gone or too slow
  bool client_timed_out = false;  // ... because a write made no progress in time
  std::string read_error;         // the agent's side failed before the last byte
};

// Sends `head`, then copies exactly `length` bytes of body from `from` (the
// bytes already read past the answer's head in `from_buffer` first) to `to`,
// as they arrive. Large bodies move between two TCP sockets through a pipe with
// splice(2), so that the bytes never pass through this process's memory (a
// client stream layered over its socket gets them copied).
// `on_read_done` is called once the last body byte has been taken from `from`
// (before it has reached `to`); `from` is not touched after that. With
// `flush_head` the head goes out at once rather than with the first body bytes.
// Every wait for `from` to have bytes and for `to` to take them is under the
// streams' time limits; a read that times out reads as "i/o timeout".
template <class ClientStream>
boost::asio::awaitable<RelayResult> RelayBody(TimedSocket& from,
                                              boost::beast::flat_buffer& from_buffer,
                                              TimedStream<ClientStream>& to, std::string head,
                                              std::uint64_t length, bool flush_head,
                                              std::function<void()> on_read_done);

extern template boost::asio::awaitable<RelayResult> RelayBody(TimedSocket&,
                                                              boost::beast::flat_buffer&,
                                                              TimedSocket&, std::string,
                                                              std::uint64_t, bool,
                                                              std::function<void()>);

}  // namespace morla::proxy
