#pragma once

#include <cstddef>
#include <exception>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace morla::handler {

// The longest field name or value that Beast's field list can hold (it keeps their
// lengths in 16 bits, with two bytes of framing); it throws on a longer one.
inline constexpr std::size_t kMaxFieldBytes = 65533;

// Beast's parser with the body read piece by piece into the caller's buffer, except
// that a header or trailer line the field list cannot hold ends the parse with
// error::header_limit. Beast's own parser throws then, from inside the read's
// completion handler, where no one can catch it and the process ends.
template <bool isRequest>
class ProxyParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
  using Base = boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>;

 public:
  using Base::Base;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    try {
      this->get().insert(name, name_string, value);
    } catch (const std::exception&) {
      ec = boost::beast::http::error::header_limit;
    }
  }
};

using ProxyRequestParser = ProxyParser<true>;
using ProxyResponseParser = ProxyParser<false>;

}  // namespace morla::handler
