/*
 * Turns a scan's result into the record that travels between servers and back, with the error
 * reduced to its text and a number.
 */
#include "cli/server/service/peers/wire.h"

#include <utility>

namespace morla::peers {

HostAnswer ToAnswer(Result<protocol::ScanResponse> scan) {
  HostAnswer out;
  if (scan.err) {
    out.Error = scan.err.Text();
    out.Kind = static_cast<std::int32_t>(scan.err.Kind());
  } else {
    out.Ok = std::move(scan.value);
  }
  return out;
}

Result<protocol::ScanResponse> FromAnswer(HostAnswer answer) {
  Result<protocol::ScanResponse> out;
  if (answer.Kind != 0) {
    // A number outside 1 to kInternal, for example -1, still yields an error: it keeps its text
    // and becomes kInternal.
    const bool known =
        answer.Kind > 0 && answer.Kind <= static_cast<std::int32_t>(ErrorKind::kInternal);
    out.err = Error(known ? static_cast<ErrorKind>(answer.Kind) : ErrorKind::kInternal,
                    std::move(answer.Error));
  } else if (answer.Ok) {
    out.value = std::move(*answer.Ok);
  }
  return out;
}

}  // namespace morla::peers
