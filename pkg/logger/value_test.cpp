/*
 * Pins the text forms of record values. A table of cases runs through RenderValue, which decides
 * between bare and quoted, while separate tests cover Quote, which has no bare form, and the
 * cutting of long texts by Clip. Non-ASCII input is spelled as byte escapes, so the cases do not
 * depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/logger/logger.h"
#include "pkg/logger/value.h"

namespace morla::logger {
namespace {

// One row of the table: the name becomes part of the test's name, value is the input and rendered
// the exact expected output.
struct ValueCase {
  std::string name;
  std::string value;
  std::string rendered;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Failure messages then show the case name instead of a dump of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class RenderValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RenderValueTest, RendersBareOrQuoted) {
  EXPECT_EQ(RenderValue(GetParam().value), GetParam().rendered);
}

// Expected texts with escapes are raw strings, so a \n in them is a backslash and an n in the
// output. The NUL case passes a length because a plain literal would end at the NUL. Case names
// may hold only letters, digits and underscores and must be unique, as GoogleTest builds test
// names from them.
INSTANTIATE_TEST_SUITE_P(
    Values, RenderValueTest,
    ::testing::Values(
        ValueCase{"word", "stopped", "stopped"}, ValueCase{"empty", "", R"("")"},
        ValueCase{"space", "shutting down...", R"("shutting down...")"},
        ValueCase{"equals", "a=b", R"("a=b")"},
        ValueCase{"double_quote", R"(say "hi")", R"("say \"hi\"")"},
        ValueCase{"line_feed", "line\nnext", R"("line\nnext")"},
        ValueCase{"short_escapes", "\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
        ValueCase{"backslash_alone_stays_bare", R"(C:\dir\file)", R"(C:\dir\file)"},
        ValueCase{"backslash_escaped_when_quoted", R"(a\ b)", R"("a\\ b")"},
        ValueCase{"control_byte", std::string("a\x01z"), R"("a\x01z")"},
        ValueCase{"nul_byte", std::string("a\0z", 3), R"("a\x00z")"},
        ValueCase{"escape_sequence", "\x1b[31mred", R"("\x1b[31mred")"},
        ValueCase{"delete", "a\x7f", R"("a\x7f")"},
        ValueCase{"printable_latin", "h\xc3\xa9llo", "h\xc3\xa9llo"},
        ValueCase{"printable_cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        ValueCase{"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        ValueCase{"replacement_char_is_printable", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        ValueCase{"printable_then_space_quoted_as_is", "\xc3\xa9 x", "\"\xc3\xa9 x\""},
        ValueCase{"invalid_byte", "a\xff", R"("a\xff")"},
        ValueCase{"truncated_sequence", "ab\xc3", R"("ab\xc3")"},
        ValueCase{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")"},
        ValueCase{"overlong_three_bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        ValueCase{"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        ValueCase{"above_max", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        ValueCase{"invalid_amid_valid", "\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},
        ValueCase{"no_break_space", "a\xc2\xa0z", R"("a\u00a0z")"},
        ValueCase{"next_line_control", "\xc2\x85", R"("\u0085")"},
        ValueCase{"zero_width_space", "a\xe2\x80\x8bz", R"("a\u200bz")"},
        ValueCase{"line_separator", "\xe2\x80\xa8", R"("\u2028")"},
        ValueCase{"ideographic_space", "\xe3\x80\x80", R"("\u3000")"},
        ValueCase{"private_use", "\xee\x80\x80", R"("\ue000")"},
        ValueCase{"unassigned", "\xef\xbf\xbe", R"("\ufffe")"},
        ValueCase{"supplementary_format", "\xf3\xa0\x80\x81", R"("\U000e0001")"}),
    [](const auto& info) { return info.param.name; });

TEST(ClipTest, LongPeerTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(Clip("host-1"), "host-1");
  // A text of exactly the limit is returned whole, without a marker.
  EXPECT_EQ(Clip(std::string(kMaxPeerTextBytes, 'a')), std::string(kMaxPeerTextBytes, 'a'));
  EXPECT_EQ(Clip(std::string(1 << 20, 'a')),
            std::string(kMaxPeerTextBytes, 'a') + "...[truncated, 1048576 bytes]");
  // "é" is two bytes: a cut between them keeps neither.
  EXPECT_EQ(Clip("ab\xc3\xa9z", 3), "ab...[truncated, 5 bytes]");
  // The cut at 4 falls on the z, which starts a character, so nothing is taken back.
  EXPECT_EQ(Clip("ab\xc3\xa9z", 4), "ab\xc3\xa9...[truncated, 5 bytes]");
  // The cut moves back three times, from 3 to 0, and only the marker is left.
  EXPECT_EQ(Clip("\xf0\x9f\x98\x80x", 3), "...[truncated, 5 bytes]");
}

// Quote does not ask whether quotes are needed, so even a plain word gets them.
TEST(QuoteTest, AlwaysQuotes) {
  EXPECT_EQ(Quote("plain"), R"("plain")");
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
}

}  // namespace
}  // namespace morla::logger
