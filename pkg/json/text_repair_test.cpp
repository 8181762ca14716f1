/*
 * Runs tables of inputs through the three text repairs: invalid UTF-8 bytes, unpaired surrogate
 * escapes and very long exponents. The last two return nullopt when nothing needs changing, so the
 * tables also hold look-alikes that must be left alone.
 */
#include "pkg/json/text_repair.h"

#include <gtest/gtest.h>

namespace morla::json {
namespace {

// A cut-off three-byte sequence such as E2 82 gives two replacements, one for each byte, not one
// for the sequence.
TEST(TextRepair, InvalidUtf8BecomesReplacementPerByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain ascii text", "plain ascii text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRepairedUtf8(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // Text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
  }
}

TEST(TextRepair, LoneSurrogateEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", std::nullopt},
      {R"("\u0041\n\\ud800")", std::nullopt},  // an escaped backslash, not an escape
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\uD800\uD800\uDC00")", R"("\ufffd\uD800\uDC00")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"({"\ud800":"\udfff"})", R"({"\ufffd":"\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceLoneSurrogates(c.in), c.want) << c.in;
}

// Spaces keep the length: the 12 characters of 0e2147483648 become 0e0 and nine spaces. Leading
// zeros of an exponent do not count towards its ten digits.
TEST(TextRepair, HugeExponentsShortened) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[1e999999999,0.5E-123456789]", std::nullopt},  // the parser takes these
      {"0e2147483648", "0e0         "},
      {"-0.000e-99999999999", "-0e0               "},
      {"[1.5e+12345678901]", "[1e999           ]"},
      {"-12e-0012345678901", "-0e0              "},
      {R"({"a":"1e12345678901","b":1e12345678901})", R"({"a":"1e12345678901","b":1e999        })"},
      {R"(["\"",1E-12345678901])", R"(["\"",0e0           ])"},
      {R"([""",1E-12345678901])", std::nullopt},  // inside a string
      // Not a number token: left to the parser to refuse.
      {"[01e12345678901,1.e12345678901,-e12345678901,1.5.0e12345678901,1e12345678901x]",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenHugeExponents(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morla::json
