#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace morla::http {

// What a handler's escaping exception was.
struct Panic {
  std::string value;         // its text ("what()", or a note of its type)
  bool broken_pipe = false;  // the peer went away (broken pipe, connection reset)
};

// Describes the exception currently being handled; call inside a catch block.
Panic DescribeCurrentException();

// Writes the panic report block to standard error, with the stack of the
// calling task. `head` may be null. Credentials in the head (Authorization,
// Proxy-Authorization, Cookie) are shown as "*". In release mode the head is
// left out of full reports.
void ReportPanic(const boost::beast::http::request_header<>* head, const Panic& panic);
// The same from a coroutine: the stack is captured here and rendered off the
// I/O thread (its first rendering reads the program's debug tables). `head`
// must stay valid until the report is written.
boost::asio::awaitable<void> ReportPanicAsync(const boost::beast::http::request_header<>* head,
                                              Panic panic);

// The request head as the report shows it: request line and headers, lines ended
// by CR LF, credentials masked.
std::string DumpHead(const boost::beast::http::request_header<>& head);

}  // namespace morla::http
