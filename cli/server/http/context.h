#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "cli/server/http/limits.h"

namespace morla::http {

class ConnStream;  // conn_stream.h
struct TlsStream;

// One request as a handler sees it, and the answer it writes.
//
// For ordinary routes the session has read the whole body before the handler
// runs (Body()). For streaming routes (the workflow proxy) only the head has
// been read: the handler takes the connection over through Stream(),
// ReadBuffer() and HeadParser(), writes the answer itself and reports what it
// did with MarkWritten(). An ordinary route whose answer is too large to hold
// whole sends it as it is produced with BeginStream(), WriteChunk() and
// EndStream().
class Context {
 public:
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  // ---- request ----
  boost::beast::http::verb Method() const;
  std::string_view MethodText() const;
  std::string_view Target() const;  // the raw request target, as sent
  const std::string& Path() const;  // the decoded path
  std::string_view RawQuery() const;
  // First value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // A path parameter (":id", "*path") in decoded form; empty when absent.
  std::string_view Param(std::string_view name) const;
  const boost::beast::http::request_header<>& Head() const;
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const;
  const boost::asio::ip::tcp::endpoint& Peer() const;
  // The client's address as the request log shows it: the first entry of
  // X-Forwarded-For when every entry is an IP address, else X-Real-IP when it
  // holds one, else the peer's IP. Chosen once per request.
  std::string_view ClientIP() const;
  // The peer's IP address as text (IPv6 without brackets), whatever the
  // forwarding headers say.
  std::string_view PeerIP() const;

  // ---- caller ----
  // Who sent the request, once authentication has said so: the name and the
  // role ("admin" or "viewer"). Empty when authentication is off or the
  // request needs no caller.
  std::string_view CallerName() const;
  std::string_view CallerRole() const;
  // `role` must outlive the request (a constant).
  void SetCaller(std::string name, std::string_view role);

  // ---- answer ----
  void SetHeader(std::string_view name, std::string_view value);
  // Writes the whole answer. A content type is set only when the handler has
  // not set one itself. 204, 304 and 1xx statuses send the head only.
  void Send(unsigned status, std::string_view content_type, std::string body);
  // An error listed under the request's log line ("Error #01: ...").
  void AddError(std::string text);
  unsigned Status() const;
  bool Written() const;

  // ---- streamed answers ----
  // BeginStream writes the head at once: the status, the headers set so far and
  // the content type (when none was set), with chunked transfer encoding for an
  // HTTP/1.1 client; an HTTP/1.0 client gets the body up to the close of the
  // connection. It returns whether a body is to follow: false for a HEAD
  // request (the head is the whole answer), for a status without a body, and
  // when the answer cannot be written. WriteChunk sends the next bytes of the
  // body once the client has taken them; false when the connection failed (the
  // client went away, or took nothing for the send time limit): the handler
  // stops producing then. EndStream ends the body, after which the connection
  // may serve a further request. A streamed answer that is not ended is cut
  // off: the connection closes without the end of the body, so the client can
  // tell it is incomplete. The request log line follows the handler, as always.
  boost::asio::awaitable<bool> BeginStream(unsigned status, std::string_view content_type);
  boost::asio::awaitable<bool> WriteChunk(std::string_view bytes);
  boost::asio::awaitable<bool> EndStream();

  // ---- limits ----
  // The server's protection limits: time limits, body limits, connection cap,
  // allowed origins (limits.h). The session applies them to everything it reads
  // and writes itself; a streaming handler applies them to its own reads and
  // writes (with SetTimeout, for example).
  const http::Limits& Limits() const;

  // ---- streaming routes ----
  // A time limit for the handler's own reads and writes on the connection:
  // when `after` passes before the next call, the server shuts the connection
  // down, and every pending and later read or write on it fails (end of stream,
  // broken pipe). Zero disarms it; the session disarms it when the handler
  // returns. Cheap enough to call before every read or write. Prefer it to the
  // stream's own expires_after, which closes the socket on expiry while the
  // session still owns it.
  void SetTimeout(std::chrono::steady_clock::duration after);
  // The connection's stream (plain TCP, or TLS: conn_stream.h).
  ConnStream& Stream();
  boost::beast::flat_buffer& ReadBuffer();
  HeadParser& Parser();
  // The client's connection moved out of the session, for a handler that owns it
  // while it serves the request: the socket and the bytes read past the head.
  // The head itself stays in Parser() for the handler to take over. The handler
  // gives the connection back with ReturnConnection, together with the request's
  // head, before it returns (whether the connection stays open or not).
  // On a TLS connection `socket` is empty and `tls` holds the TLS stream (with
  // the socket beneath it); on a plain one `tls` is null.
  struct Connection {
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::shared_ptr<TlsStream> tls;
  };
  Connection TakeConnection();
  void ReturnConnection(Connection connection, boost::beast::http::request_header<> head);
  // The handler wrote the answer itself: the status for the log line, and
  // whether the connection may serve a further request.
  void MarkWritten(unsigned status, bool keep_alive);
  // The connection now speaks another protocol (after 101 Switching Protocols):
  // it is no longer a request of the HTTP server, so a shutdown neither waits
  // for it nor closes it.
  void Detach();

  // ---- implementation (owned by the HTTP session) ----
  struct State;
  explicit Context(State& state) : s_(state) {}
  // For the HTTP layer's own responders (static content, the not-found rule).
  State& Impl() { return s_; }

 private:
  State& s_;
};

// The client address of a request head: the first entry of X-Forwarded-For when
// every entry is an IP address, else X-Real-IP when it holds one, else `peer_ip`.
std::string_view ClientIP(const boost::beast::http::request_header<>& head,
                          std::string_view peer_ip);

}  // namespace morla::http
