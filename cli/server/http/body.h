#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

namespace morla::http {

// A request body read into a std::string that grows with the bytes that
// arrive. Beast's string_body reserves the declared Content-Length before the
// first body byte; with it a client could make every connection hold up to
// the body limit in memory while sending nothing. The reader never throws (it
// runs inside the parser, in a read's completion handler): when memory runs
// out it fails the read with error::buffer_overflow.
struct GrowingStringBody {
  using value_type = std::string;

  // What is reserved up front at most; the rest grows as data arrives.
  static constexpr std::uint64_t kInitialReserve = 64 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  using writer = boost::beast::http::string_body::writer;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      try {
        body_.reserve(static_cast<std::size_t>(std::min(*length, kInitialReserve)));
      } catch (...) {
        ec = boost::beast::http::error::buffer_overflow;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (b.size() > body_.max_size() - body_.size()) {
          ec = boost::beast::http::error::buffer_overflow;
          return n;
        }
        try {
          body_.append(static_cast<const char*>(b.data()), b.size());
        } catch (...) {
          ec = boost::beast::http::error::buffer_overflow;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace morla::http
