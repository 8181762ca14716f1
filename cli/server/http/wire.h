#pragma once

// Pieces of an HTTP/1 answer head, shared by whole answers and streamed ones.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace morla::http {

// The interim answer to a client that waits ("Expect: 100-continue") before
// sending its body.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second and thread.
std::string_view DateLine();

void AppendUnsigned(std::string& out, std::uint64_t v);

// Lower-case hexadecimal, as chunk sizes are written.
void AppendHex(std::string& out, std::uint64_t v);

// "HTTP/1.1 <code> <reason>\r\n"; a code without a reason reads "status code <code>".
void AppendStatusLine(std::string& out, unsigned status);
// The same with `unknown_reason` for a code without a reason of its own (the
// reason a relayed answer came with, say); CR, LF and NUL in it become spaces.
void AppendStatusLine(std::string& out, unsigned status, std::string_view unknown_reason);

// A header field name is a non-empty token.
bool ValidHeaderName(std::string_view name);

// Header values never carry line breaks or NUL into the answer.
void AppendHeaderValue(std::string& out, std::string_view v);
// "<name>: <value>\r\n", the value as AppendHeaderValue writes it.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// Whether a handler's header goes on the wire: a valid name, and none of the fields the
// server writes itself (Content-Length, Transfer-Encoding, Connection, Date).
bool Writable(std::string_view name);

// The peer ended the connection at a message boundary or reset it: end of
// stream, EOF, connection reset.
bool PeerClosed(const boost::system::error_code& ec);
// ... or in the middle of a message (partial message).
bool PeerLeft(const boost::system::error_code& ec);
// The connection is of no further use for the peer's side: it left (above), a
// write found it gone (broken pipe), or the connection was shut down or closed
// under the operation (aborted, bad descriptor).
bool PeerGone(const boost::system::error_code& ec);

}  // namespace morla::http
