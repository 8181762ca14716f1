/*
 * Pins down the exact text Encode writes for a record, the values Decode stores, and which inputs
 * it refuses. Sample and Inner name their members through JsonFields, with Field or OmitEmpty
 * choosing whether an empty member is written. The last test covers ParseFirst, which reads one
 * value and ignores what follows it.
 */
#include "pkg/json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace morla::json {
namespace {

// The tests fill this by position, as in {"java", "-jar"}, so the order of the members matters.
struct Inner {
  std::string Name;
  std::string Keyword;
  static constexpr auto JsonFields() {
    return std::tuple{Field("process_name", &Inner::Name),
                      OmitEmpty("arg_keyword", &Inner::Keyword)};
  }
  bool operator==(const Inner&) const = default;
};

// Holds optional vectors under both Field and OmitEmpty, so that unset, empty and filled lists can
// be told apart in the output.
struct Sample {
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  std::string Text;
  std::optional<std::vector<std::int32_t>> List;
  std::optional<std::vector<Inner>> Rules;
  std::optional<std::vector<std::string>> Always;
  std::optional<std::string> Maybe;
  static constexpr auto JsonFields() {
    return std::tuple{Field("i32", &Sample::I32),         Field("u32", &Sample::U32),
                      Field("i64", &Sample::I64),         Field("f32", &Sample::F32),
                      Field("f64", &Sample::F64),         Field("flag", &Sample::Flag),
                      Field("text", &Sample::Text),       OmitEmpty("list", &Sample::List),
                      OmitEmpty("rules", &Sample::Rules), Field("always", &Sample::Always),
                      OmitEmpty("maybe", &Sample::Maybe)};
  }
};

TEST(RecordTest, WritesFieldsInDeclaredOrderWithOmissions) {
  Sample s;
  EXPECT_EQ(Encode(s),
            R"({"i32":0,"u32":0,"i64":0,"f32":0,"f64":0,"flag":false,"text":"","always":null})");
  s.I32 = -5;
  // Written as 0.1, not 0.10000000149011612: the digits are the shortest that read back at float
  // width.
  s.F32 = 0.1f;
  s.F64 = 5;
  s.Text = "<b>";
  s.List = std::vector<std::int32_t>{};  // empty: omitted
  s.Rules = std::vector<Inner>{{"nginx", ""}, {"java", "-jar"}};
  // Set but empty under plain Field gives [], where the unset optional above gave null.
  s.Always = std::vector<std::string>{};
  // For an optional string OmitEmpty looks at presence, so a set "" is written; the plain string
  // Keyword is dropped when it is "".
  s.Maybe = "";
  EXPECT_EQ(Encode(s),
            R"({"i32":-5,"u32":0,"i64":0,"f32":0.1,"f64":5,"flag":false,"text":"\u003cb\u003e",)"
            R"("rules":[{"process_name":"nginx"},{"process_name":"java","arg_keyword":"-jar"}],)"
            R"("always":[],"maybe":""})");
}

// "TEXT" and "List" match only when case is ignored, while "i32" matches exactly and its 8 is what
// remains. The whole numbers given for f32 shows that floating fields accept integers.
TEST(RecordTest, ReadsKeysExactThenIgnoringCase) {
  Sample s;
  Error err = Decode(
      R"({"I32":7,"i32":8,"TEXT":"t","unknown":{"deep":[1]},"List":[1,2],"always":null,"f32":1,"f64":2.5})",
      s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.I32, 8);
  EXPECT_EQ(s.Text, "t");
  ASSERT_TRUE(s.List);
  EXPECT_EQ(*s.List, (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(s.Always);
  EXPECT_EQ(s.F32, 1.f);
  EXPECT_EQ(s.F64, 2.5);
}

TEST(RecordTest, NullAndAbsentLeaveZeroValues) {
  Sample s;
  ASSERT_FALSE(Decode(R"({"i32":null,"text":null,"rules":null,"always":[]})", s));
  EXPECT_EQ(s.I32, 0);
  EXPECT_EQ(s.Text, "");
  EXPECT_FALSE(s.Rules);
  // An empty array sets the optional, so null and [] stay distinct on reading too.
  ASSERT_TRUE(s.Always);
  EXPECT_TRUE(s.Always->empty());
  Sample t;
  ASSERT_FALSE(Decode("null", t));
}

// The width cases lie one past the limit: 2^31, 2^32 and 2^63. An integer field refuses 1e2
// although its value is a whole number.
TEST(RecordTest, DecodingErrors) {
  const char* bad[] = {
      R"({"i32":"7"})",         // wrong type
      R"({"i32":1.5})",         // fraction
      R"({"i32":1e2})",         // exponent
      R"({"i32":2147483648})",  // out of width
      R"({"u32":-1})",          // negative for unsigned
      R"({"u32":4294967296})",  //
      R"({"i64":9223372036854775808})",
      R"({"f32":1e39})",      // beyond float
      R"({"flag":1})",        //
      R"({"list":[1,"x"]})",  // wrong element
      R"({"list":{}})",       //
      R"({"rules":[{"process_name":5}]})",
      R"([1])",       // not an object
      R"({"i32":1)",  // syntax
  };
  for (const char* text : bad) {
    Sample s;
    Error err = Decode(text, s);
    EXPECT_TRUE(err) << text;
  }
  Sample s;
  Error err = Decode(R"({"i32":"7"})", s);
  EXPECT_EQ(err.Text(), R"(json: cannot unmarshal string into field "i32" of type int32)");
}

TEST(RecordTest, RoundTripKeepsValues) {
  Sample s;
  s.I32 = -2147483648;
  s.U32 = 4294967295u;
  // The minimum has no literal of its own, since 9223372036854775808 does not fit the signed type;
  // hence the subtraction.
  s.I64 = -9223372036854775807 - 1;
  s.F32 = 3.4028235e38f;
  s.F64 = 0.30000000000000004;
  s.Flag = true;
  s.Text = "h\xc3\xa9";
  s.List = std::vector<std::int32_t>{1};
  s.Rules = std::vector<Inner>{{"a", "b"}};
  std::string text = Encode(s);
  Sample back;
  ASSERT_FALSE(Decode(text, back));
  // Sample has no operator==, so the two records are compared through their encoding.
  EXPECT_EQ(Encode(back), text);
}

// The flag tells text that stops too early from text that is wrong.
TEST(ParseFirstTest, FirstValueAndEndInsideValue) {
  bool inside = false;
  auto r = ParseFirst(R"({"a":1} trailing garbage)", &inside);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.is_object());
  r = ParseFirst(R"({"a":)", &inside);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(inside);
  // White space alone counts as ending early, as no value was completed.
  r = ParseFirst("   ", &inside);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(inside);
  r = ParseFirst("{]", &inside);
  EXPECT_TRUE(r.err);
  // The flag was true from the call before, so this also shows that ParseFirst clears it.
  EXPECT_FALSE(inside);
}

}  // namespace
}  // namespace morla::json
