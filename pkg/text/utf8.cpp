/*
 * Validates and repairs UTF-8 by stepping through it with DecodeAt, so both functions agree on
 * which bytes are invalid.
 */
#include "pkg/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace morla::text {

bool IsValid(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set top bit marks a non-ASCII byte; the mask tests all eight, whatever the byte order.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const Rune r = DecodeAt(s, i);
    if (r.value == kInvalid) return false;
    i += r.size;
  }
  return true;
}

void AppendRepaired(std::string& out, std::string_view in) {
  if (IsValid(in)) {
    out.append(in);
    return;
  }
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < in.size();) {
    const Rune r = DecodeAt(in, i);
    if (r.value == kInvalid) {
      // For "a\xFFz" this copies "a"; `start` becomes 2 and the final append adds "z".
      out.append(in.data() + start, i - start);
      out.append(kReplacement);
      start = i + 1;
    }
    i += r.size;
  }
  out.append(in.data() + start, in.size() - start);
}

}  // namespace morla::text
