/*
 * Checks IsPrintable against a hand-picked list of edge cases, then against ICU's general
 * categories for every code point up to U+10FFFF.
 */
#include "pkg/text/printable.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace morla::text {
namespace {

TEST(Printable, Characters) {
  struct Case {
    char32_t c;
    bool printable;
  };
  // Neighbours across an edge are paired where possible, such as '~' with 0x7F and 0xA0 with 0xA1.
  // The last two values lie beyond Unicode.
  const Case cases[] = {
      {0x00, false},     {0x1F, false},       {' ', false},     {'!', true},      {'~', true},
      {0x7F, false},     {0x85, false},       {0xA0, false},    {0xA1, true},     {0xAD, false},
      {0xE9, true},      {0x0378, false},     {0x0600, false},  {0x1680, false},  {0x180E, false},
      {0x200B, false},   {0x2028, false},     {0x2029, false},  {0x202F, false},  {0x2060, false},
      {0x3000, false},   {0x65E5, true},      {0xD800, false},  {0xDFFF, false},  {0xE000, false},
      {0xF8FF, false},   {0xFEFF, false},     {0xFFFD, true},   {0xFFFE, false},  {0xFFFF, false},
      {0x1F600, true},   {0x1FAF8, true},     {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
      {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPrintable(c.c), c.printable) << std::hex << static_cast<unsigned>(c.c);
}

// The table is the ICU categories it was made from, code point for code point.
TEST(Printable, MatchesIcuEverywhere) {
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  const UnicodeVersion table = PrintableVersion();
  // Stops the test here, so that a difference in Unicode versions is not reported as a wrong code
  // point.
  ASSERT_EQ(unicode[0], table.major) << "run generate_printable_table.sh for this ICU";
  ASSERT_EQ(unicode[1], table.minor) << "run generate_printable_table.sh for this ICU";
  std::size_t printable = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // The C mask covers controls, format characters, surrogates, private use and unassigned; the Z
    // mask covers separators.
    const bool want = (U_GET_GC_MASK(c) & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
    ASSERT_EQ(IsPrintable(static_cast<char32_t>(c)), want) << std::hex << static_cast<unsigned>(c);
    printable += want;
  }
  // If both sides called everything unprintable, the loop alone would pass.
  EXPECT_GT(printable, 100000u);
}

}  // namespace
}  // namespace morla::text
