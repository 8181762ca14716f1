#pragma once

// The session side of Context: what the HTTP session fills in before a handler
// runs and reads back afterwards. Only the HTTP layer includes this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/server/http/context.h"
#include "cli/server/http/limits.h"

namespace morla::http {

struct Context::State {
  // ---- request, set by the session ----
  const boost::beast::http::request_header<>* head = nullptr;
  const std::string* body = nullptr;  // null: no body was read
  std::string path;                   // decoded path
  std::string_view target;
  std::string_view raw_query;
  struct Param {
    std::string_view name;
    std::string_view value;  // points into `path`
  };
  std::vector<Param> params;
  boost::asio::ip::tcp::endpoint peer;
  std::string_view peer_ip;  // the peer's IP as text; set by the session once, kept across requests
  // Context::ClientIP's choice, made on first use.
  std::string client_ip;
  bool client_ip_chosen = false;
  // Context::SetCaller's values.
  std::string caller_name;
  std::string_view caller_role;

  // Streaming routes only.
  ConnStream* stream = nullptr;
  boost::beast::flat_buffer* buffer = nullptr;
  HeadParser* parser = nullptr;
  bool taken = false;            // the handler touched the connection
  std::function<void()> detach;  // set by the session, kept across requests

  // Set by the session once, kept across requests.
  const http::Limits* limits = nullptr;
  // The connection's deadline in steady-clock nanoseconds (0: none), which
  // the server's sweep enforces.
  std::atomic<std::int64_t>* deadline = nullptr;

  // Streamed answers (Context::BeginStream). The session offers the connection
  // with whether it may stay open after the answer and the send time limit.
  enum class Streamed { kNo, kBody, kHeadOnly, kEnded, kBroken };
  Streamed streamed = Streamed::kNo;
  bool stream_keep_alive = false;
  bool stream_chunked = false;
  std::chrono::steady_clock::duration send_timeout{};  // zero: no limit
  std::string stream_out;  // the head, or a chunk's framing, being written
  void OfferStream(ConnStream& s, bool keep_alive, std::chrono::steady_clock::duration timeout) {
    stream = &s;
    stream_keep_alive = keep_alive;
    send_timeout = timeout;
  }

  // ---- answer ----
  unsigned status = 200;
  bool written = false;        // Send or MarkWritten was called
  bool handler_wrote = false;  // MarkWritten: the handler wrote the answer itself
  bool handler_keep_alive = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_out;        // the answer body when the handler passed its own text
  std::string_view body_view;  // the answer body to send (body_out or static data)
  std::vector<std::string> errors;

  // Ready for the next request of the connection; keeps the buffers' capacity.
  void Reset();
  // The first answer header of that name (case-insensitive), or null.
  const std::string* FindHeader(std::string_view name) const;
  // Records the answer with a body that lives at least until it is sent
  // (static content). Like Context::Send otherwise.
  void SendView(unsigned status, std::string_view content_type, std::string_view body);
};

// ASCII case-insensitive comparison for header names and tokens.
bool EqualsFold(std::string_view a, std::string_view b);

}  // namespace morla::http
