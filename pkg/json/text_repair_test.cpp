#include "pkg/json/text_repair.h"

#include <gtest/gtest.h>

namespace morla::json {
namespace {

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

}  // namespace
}  // namespace morla::json
