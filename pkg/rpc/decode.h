#pragma once

// Classifying and decoding a frame body into a request or a response.

#include <string_view>
#include <variant>

#include "pkg/rpc/failure.h"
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
Message ParseBody(std::string_view body);

}  // namespace morla::rpc
