#pragma once

// How reading or decoding a message from the stream can fail. The connection
// ends on every kind; only some of them are reported on standard error.

#include <string>

namespace morla::rpc {

enum class FailureKind {
  kEndOfStream,     // the stream ended, anywhere in a frame
  kEndInsideValue,  // the body ended inside its JSON value, or held only white space
  kBadFrame,        // broken header block or length
  kProtocol,        // a body that is no usable JSON-RPC message
  kSocket,          // the socket reported an error while reading
};

struct Failure {
  FailureKind kind = FailureKind::kProtocol;
  std::string text;

  // Ends caused by the peer closing (at any point) are not worth a line on
  // standard error; everything else is.
  bool Reported() const {
    return kind != FailureKind::kEndOfStream && kind != FailureKind::kEndInsideValue;
  }
};

}  // namespace morla::rpc
