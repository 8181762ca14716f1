#pragma once

// Classifying and decoding a frame body into a request or a response.

#include <cstddef>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "pkg/errors/error.h"
#include "pkg/rpc/failure.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"

namespace morla::rpc {

using Message = std::variant<RpcRequest, RpcResponse, Failure>;

// Decodes the first JSON value of a body (what follows it is ignored) and
// classifies it:
//   - a batch (array) or any other non-object: protocol error;
//   - "method" must be a string, null or absent;
//   - a request has a string "method" and neither a "result" member (even
//     null) nor a non-null "error"; a response has one of those and no string
//     "method"; anything else is a protocol error.
// Failures are kEndInsideValue (the body ends inside the value or is only
// white space) or kProtocol.
//
// A response's "result" is kept as text (RpcResponse::result_text) whenever its
// key appears in the body as written, which is how every agent writes it; the
// text is then decoded by ParseResultText, or straight into records with the
// same string repair (json::AppendRepairedUtf8) and depth limit (kMaxJsonDepth).
// A result whose key is written with escapes is read into a tree
// (RpcResponse::result) instead.
//
// The frame body's own bytes are parsed and the result text shares them: escapes
// of lone UTF-16 surrogates and exponents the parser refuses are rewritten in
// place first (with text of the same length). The string_view form works on a
// copy of the body.
Message ParseBody(FrameBody body);
Message ParseBody(std::string_view body);

// The deepest nesting a body may have.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The tree of the first JSON value of a result text, strings and keys repaired as
// in ParseBody.
Result<boost::json::value> ParseResultText(std::string_view text);

}  // namespace morla::rpc
