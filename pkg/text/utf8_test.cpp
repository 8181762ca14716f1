#include "pkg/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morla::text {
namespace {

TEST(Utf8, DecodeAt) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {std::string("\0", 1), 0, 1},
      {"A", 'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Each of these is one invalid byte; decoding goes on after it.
      {"\x80", kInvalid, 1},              // a continuation byte alone
      {"\xBF\xBF", kInvalid, 1},          //
      {"\xC0\xAF", kInvalid, 1},          // overlong '/'
      {"\xC1\xBF", kInvalid, 1},          // overlong
      {"\xC2", kInvalid, 1},              // cut short
      {"\xC2\x41", kInvalid, 1},          // not a continuation
      {"\xC2\xC0", kInvalid, 1},          //
      {"\xE0\x80\xAF", kInvalid, 1},      // overlong
      {"\xE0\x9F\xBF", kInvalid, 1},      // overlong
      {"\xE2\x82", kInvalid, 1},          // cut short
      {"\xE2\x82\x41", kInvalid, 1},      // third byte wrong
      {"\xED\xA0\x80", kInvalid, 1},      // high surrogate
      {"\xED\xBF\xBF", kInvalid, 1},      // low surrogate
      {"\xF0\x80\x80\x80", kInvalid, 1},  // overlong
      {"\xF0\x8F\xBF\xBF", kInvalid, 1},  // overlong
      {"\xF0\x9F\x98", kInvalid, 1},      // cut short
      {"\xF4\x90\x80\x80", kInvalid, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kInvalid, 1},  //
      {"\xF8\x88\x80\x80\x80", kInvalid, 1},
      {"\xFE", kInvalid, 1},
      {"\xFF", kInvalid, 1},
  };
  for (const Case& c : cases) {
    const Rune r = DecodeAt(c.in, 0);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
  // At an offset, the bytes before do not matter and the end is the string's.
  EXPECT_EQ(DecodeAt("ab\xC3\xA9", 2).value, 0xE9u);
  EXPECT_EQ(DecodeAt(std::string_view("ab\xC3\xA9", 3), 2).value, kInvalid);
}

// The UTF-8 form of a code point, surrogates included (for building bad input).
std::string Encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string s = Encode(c);
    const Rune r = DecodeAt(s, 0);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    if (surrogate) {
      ASSERT_EQ(r.value, kInvalid) << std::hex << static_cast<unsigned>(c);
      ASSERT_EQ(r.size, 1u);
      ASSERT_FALSE(IsValid(s));
    } else {
      ASSERT_EQ(r.value, c) << std::hex << static_cast<unsigned>(c);
      ASSERT_EQ(r.size, s.size());
      ASSERT_TRUE(IsValid(s));
    }
  }
}

// Every sequence of one to three bytes, against the definition: a sequence is
// valid when it is the shortest encoding of a code point that is no surrogate.
TEST(Utf8, EveryShortSequenceAgreesWithTheShortestForm) {
  std::string s(3, '\0');
  for (unsigned a = 0x80; a < 0x100; ++a) {
    for (unsigned b = 0; b < 0x100; ++b) {
      for (unsigned c = 0; c < 0x100; ++c) {
        s[0] = static_cast<char>(a);
        s[1] = static_cast<char>(b);
        s[2] = static_cast<char>(c);
        const Rune r = DecodeAt(s, 0);
        if (r.value == kInvalid) {
          ASSERT_EQ(r.size, 1u);
          // No code point has these bytes as its encoding's first ones.
          continue;
        }
        ASSERT_TRUE(r.size == 2 || r.size == 3);
        ASSERT_EQ(Encode(r.value), s.substr(0, r.size)) << std::hex << a << ' ' << b << ' ' << c;
        ASSERT_FALSE(r.value >= 0xD800 && r.value <= 0xDFFF);
      }
    }
  }
  // And every valid two- and three-byte form was found: the counts of code points.
  std::size_t two = 0, three = 0;
  for (unsigned a = 0xC0; a < 0x100; ++a) {
    for (unsigned b = 0; b < 0x100; ++b) {
      for (unsigned c = 0; c < 0x100; ++c) {
        s[0] = static_cast<char>(a);
        s[1] = static_cast<char>(b);
        s[2] = static_cast<char>(c);
        const Rune r = DecodeAt(s, 0);
        two += r.size == 2 && c == 0;
        three += r.size == 3;
      }
    }
  }
  EXPECT_EQ(two, 0x800u - 0x80u);
  EXPECT_EQ(three, 0x10000u - 0x800u - 0x800u);  // less the surrogates
}

TEST(Utf8, RepairReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii text, longer than eight bytes", "plain ascii text, longer than eight bytes"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"12345678\xC3\xA9\xFF\xC3\xA9 tail", "12345678\xC3\xA9\xEF\xBF\xBD\xC3\xA9 tail"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a replacement character is left alone
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendRepaired(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(IsValid(c.in), c.in == c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace morla::text
