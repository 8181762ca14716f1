#pragma once

#include <string>
#include <string_view>

namespace morla::http::fuzz {

// Feeds `input` as the bytes a client sends into a real HTTP session (the real
// Server, Router, session, parsers and web responders, with a few
// representative routes), over a connected socket pair, with the client's
// sending side closed after the last byte; reads the answers until the server
// closes the connection. Returns what the server sent. Aborts when an
// invariant breaks: the session must end, and whatever it sends must begin
// with an HTTP/1.1 status line. Exceptions that escape the io_context (the
// crash this target exists for) end the process like in the server.
std::string RunSessionInput(std::string_view input);

}  // namespace morla::http::fuzz
