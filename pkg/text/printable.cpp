#include "pkg/text/printable.h"

#include <algorithm>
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

}  // namespace

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F;
  // The last range that starts at or before c.
  const Range* end = std::end(kPrintableRanges);
  const Range* it = std::upper_bound(std::begin(kPrintableRanges), end, c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kPrintableRanges) && c <= (it - 1)->last;
}

UnicodeVersion PrintableVersion() { return {kUnicodeVersion[0], kUnicodeVersion[1]}; }

}  // namespace morla::text
