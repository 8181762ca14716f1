// libFuzzer target: every input is decoded as a scan result, an os_info result and
// heartbeat params, by the fast decoder and by the reference decoders; a result of
// the fast path that differs from the reference's is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protocol/fuzz/decode_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morla::protocol::fuzz::RunDecodeDiff(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
