#pragma once

// Pieces of an HTTP/1 answer head, shared by whole answers and streamed ones.

#include <cstdint>
#include <string>
#include <string_view>

namespace morla::http {

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second and thread.
std::string_view DateLine();

void AppendUnsigned(std::string& out, std::uint64_t v);

// "HTTP/1.1 <code> <reason>\r\n"; a code without a reason reads "status code <code>".
void AppendStatusLine(std::string& out, unsigned status);

// A header field name is a non-empty token.
bool ValidHeaderName(std::string_view name);

// Header values never carry line breaks or NUL into the answer.
void AppendHeaderValue(std::string& out, std::string_view v);

// Whether a handler's header goes on the wire: a valid name, and none of the fields the
// server writes itself (Content-Length, Transfer-Encoding, Connection, Date).
bool Writable(std::string_view name);

}  // namespace morla::http
