#pragma once

// Beast HTTP/1 parsers that never throw on what a peer sends.
//
// beast::http::parser stores every header field, and every trailer field of a
// chunked body, in a basic_fields, which throws std::length_error for a field
// name or value of 65,534 bytes or more (its offsets are 16 bits wide), and
// std::bad_alloc when memory runs out. The parser stores the field while it
// parses, that is inside the completion handler of an asynchronous read: an
// exception there does not reach the coroutine that started the read but
// leaves io_context::run and ends the process.
//
// SafeParser refuses such a field with beast::http::error::header_limit (the
// error of a head over its size limit, so callers answer both with 431), and
// turns any exception of the field store, or of storing the start line, into
// the same error. (Unlike Beast's parser it does not assert that it is used for
// one message only: keep using a new parser per message.)
//
// It is a beast::http::parser (public base): pass it wherever one is expected.
// It converts from a parser of another body type as Beast's own parser does:
//
//   SafeRequestParser<bhttp::empty_body> head;
//   co_await bhttp::async_read_header(stream, buffer, head, ...);
//   SafeRequestParser<bhttp::string_body> whole(std::move(head));
//   co_await bhttp::async_read(stream, buffer, whole, ...);  // trailers checked too
//
// Convert into a SafeParser, never into a plain beast::http::parser: the check
// lives in the object that parses, and trailers arrive after the head.
//
// Two more things a caller must provide, since the parser cannot:
// - a body type whose reader does not throw (string_body's reader can throw
//   for a huge Content-Length; see GrowingStringBody in body.h, or buffer_body);
// - a read buffer with a size limit (beast::flat_buffer(limit)): the trailer
//   section and chunk extensions have no limit of their own in Beast and would
//   otherwise grow the buffer without end. Reads into a full buffer fail with
//   beast::http::error::buffer_overflow, which is not thrown.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace morla::http {

// The longest field name or value basic_fields can hold (it needs two more bytes).
inline constexpr std::size_t kMaxFieldBytes = 65533;

template <bool isRequest, class Body, class Allocator = std::allocator<char>>
class SafeParser : public boost::beast::http::parser<isRequest, Body, Allocator> {
  using Base = boost::beast::http::parser<isRequest, Body, Allocator>;

 public:
  SafeParser() = default;

  // Takes over a parser of another body type after its head (Beast's rules:
  // the other parser must not have started on the body).
  template <class OtherBody, class... Args,
            class = std::enable_if_t<!std::is_same_v<Body, OtherBody>>>
  explicit SafeParser(boost::beast::http::parser<isRequest, OtherBody, Allocator>&& other,
                      Args&&... args)
      : Base(std::move(other), std::forward<Args>(args)...) {}

  SafeParser(SafeParser&&) = delete;  // like Beast's parser: convert, do not move

 private:
  // The start line, stored as Beast's parser stores it, with its allocations
  // (target, method or reason text) unable to throw out of the parse.
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override {
    if constexpr (isRequest) {
      try {
        auto& m = this->get();
        m.target(target);
        if (method != boost::beast::http::verb::unknown) {
          m.method(method);
        } else {
          m.method_string(method_str);
        }
        m.version(version);
      } catch (...) {
        ec = boost::beast::http::error::header_limit;
      }
    }
  }

  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override {
    if constexpr (!isRequest) {
      try {
        auto& m = this->get();
        m.result(static_cast<unsigned>(code));
        m.version(version);
        m.reason(reason);
      } catch (...) {
        ec = boost::beast::http::error::header_limit;
      }
    }
  }

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    try {
      this->get().insert(name, name_string, value);
    } catch (...) {
      ec = boost::beast::http::error::header_limit;
    }
  }
};

template <class Body, class Allocator = std::allocator<char>>
using SafeRequestParser = SafeParser<true, Body, Allocator>;

template <class Body, class Allocator = std::allocator<char>>
using SafeResponseParser = SafeParser<false, Body, Allocator>;

}  // namespace morla::http
