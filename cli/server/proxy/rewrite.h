#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "cli/server/proxy/target.h"
#include "pkg/errors/error.h"

namespace morla::proxy {

// True when a comma-separated header (all its lines) holds the token, ignoring case.
bool HeaderHasToken(const boost::beast::http::fields& f, std::string_view name,
                    std::string_view token);

// The protocol a message asks to switch to: its Upgrade header when its
// Connection header holds "upgrade", else empty.
std::string UpgradeType(const boost::beast::http::fields& f);

// True when every byte is a printable ASCII character (a protocol name may be switched to).
bool IsPrintableASCII(std::string_view s);

// Removes the headers that concern only one connection: those named in
// Connection, then Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(boost::beast::http::fields& f);

// What the agent receives, apart from the body and its framing.
struct OutgoingRequest {
  std::string method;
  std::string target;                  // origin-form: path and query as the client sent them
  std::string host;                    // Host header
  boost::beast::http::fields headers;  // forwarded headers, without Host and body framing
  std::string upgrade;                 // protocol the client asked to switch to; empty when none
  bool asked_gzip = false;             // the proxy asked for gzip and decodes it for the client
};

// Builds the forwarded request from the client's request head. Fails when the
// client asks to switch to a protocol whose name is not printable ASCII, and when
// its X-Forwarded-For values joined would be too long for one header line.
Result<OutgoingRequest> RewriteRequest(const boost::beast::http::request_header<>& in,
                                       const ProxyTarget& target,
                                       const boost::asio::ip::address& client_ip);

// The agent's answer headers as passed to the client: without hop-by-hop
// headers. `trailer_names` receives the trailers the agent announced.
boost::beast::http::fields FilterResponseHeaders(const boost::beast::http::fields& in,
                                                 std::vector<std::string>* trailer_names);

// The request line's target split into its path and query ("" when absent),
// for origin-form and absolute-form targets alike. Dot-segments stay.
void SplitRequestTarget(std::string_view target, std::string* path, std::string* query);

// The part of the server's name space that is forwarded.
inline constexpr std::string_view kForwardedPrefix = "/workflows/";

// Removes the dot-segments ("." and "..", also with their dots written %2E) of a
// raw path, as RFC 3986 (5.2.4) describes. Everything else stays as sent,
// percent-escapes included.
std::string RemoveDotSegments(std::string_view path);

// True when a raw path lies under `prefix` once its dot-segments are removed, both
// as it is forwarded and as a lenient server may read it (escaped unreserved
// characters decoded; backslashes and escaped slashes or backslashes taken as
// separators; ";parameters" ignored in dot-segments).
bool PathStaysUnder(std::string_view path, std::string_view prefix);

// Why a request is refused before anything of it is forwarded.
struct RequestRefusal {
  unsigned status = 0;  // 0: the request may be forwarded
  std::string reason;   // listed under the request's log line
};

// Checks a client's request head before forwarding: its body framing (a single
// final chunked coding, or one Content-Length value; 501 for other transfer
// codings, 400 for malformed or conflicting framing), its path (400 when it leaves
// /workflows/ after removing dot-segments), and that the X-Forwarded-For line it
// becomes fits in one header line (431).
RequestRefusal CheckRequestHead(const boost::beast::http::request_header<>& in,
                                const boost::asio::ip::address& client_ip);

// Joins a base path and a request path with exactly one slash between them.
std::string JoinURLPath(std::string_view base, std::string_view path);

}  // namespace morla::proxy
