#pragma once

// The text of forwarded heads: the answer head the client receives and the
// request head the agent receives, written with the HTTP layer's wire pieces.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace morla::proxy {

// Names of a header block with their number of lines, to tell the trailers
// that the parser adds to the same field list once the body has been read.
using FieldCounts = std::unordered_map<std::string, std::size_t>;
FieldCounts CountFields(const boost::beast::http::fields& f);

// Trailer lines ("Name: value\r\n") received after the head was counted.
std::string TrailerLines(const boost::beast::http::fields& f, const FieldCounts& head);

// Every field as a header line.
std::string HeaderLines(const boost::beast::http::fields& f);

// "a, b, c".
std::string JoinNames(const std::vector<std::string>& names);

// The status line of a relayed answer: the standard reason of the code, else the
// reason the agent gave, else "Unknown".
std::string StatusLine(unsigned code, std::string_view upstream_reason);

// The Connection header that tells the client whether the connection stays.
std::string_view ConnectionLine(bool client_http11, bool keep_alive);

// A chunk's size line.
std::string ChunkSize(std::size_t n);

// The answer is a server-sent event stream.
bool IsEventStream(const boost::beast::http::fields& f);

}  // namespace morla::proxy
