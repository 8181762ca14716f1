#pragma once

// The proxy's parsers: Beast's parser with the body read piece by piece into the
// caller's buffer, refusing what Beast's field list cannot hold instead of throwing
// (see safe_parser.h).

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "cli/server/http/safe_parser.h"

namespace morla::proxy {

using http::kMaxFieldBytes;
// A request head as the HTTP server has read it.
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using ProxyRequestParser = http::SafeRequestParser<boost::beast::http::buffer_body>;
using ProxyResponseParser = http::SafeResponseParser<boost::beast::http::buffer_body>;

}  // namespace morla::proxy
