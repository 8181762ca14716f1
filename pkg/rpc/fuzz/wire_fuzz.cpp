// libFuzzer target over what an agent can put on the wire: frame reading in
// arbitrary chunks, classification and decoding of every body, the params and
// results decoded into the protocol records, and the encoders fed with what was
// decoded. Any crash, sanitizer report or broken invariant is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/rpc/fuzz/wire_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morla::rpc::fuzz::RunWireInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
