#include "pkg/text/printable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace morla::text {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

#include "pkg/text/printable_table.inc"

constexpr bool Ascending() {
  for (std::size_t i = 0; i < std::size(kPrintableRanges); ++i) {
    if (kPrintableRanges[i].first > kPrintableRanges[i].last) return false;
    if (i > 0 && kPrintableRanges[i - 1].last + 1 >= kPrintableRanges[i].first) return false;
  }
  return true;
}
static_assert(Ascending(), "printable ranges must be sorted, disjoint and apart");

// The ranges below U+10000, where nearly all text lies, as one bit per code
// point (8 KiB): a lookup instead of a search.
constexpr char32_t kBmpEnd = 0x10000;
constexpr auto kBmp = [] {
  std::array<std::uint64_t, kBmpEnd / 64> bits{};
  for (const Range& r : kPrintableRanges) {
    for (char32_t c = r.first; c <= r.last && c < kBmpEnd; ++c) {
      bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  return bits;
}();

}  // namespace

bool IsPrintable(char32_t c) {
  if (c < kBmpEnd) return (kBmp[c >> 6] >> (c & 63)) & 1;
  // The last range that starts at or before c.
  const Range* end = std::end(kPrintableRanges);
  const Range* it = std::upper_bound(std::begin(kPrintableRanges), end, c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kPrintableRanges) && c <= (it - 1)->last;
}

UnicodeVersion PrintableVersion() { return {kUnicodeVersion[0], kUnicodeVersion[1]}; }

}  // namespace morla::text
