#include "pkg/json/record_stream.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace morla::json {
namespace {

struct Leaf {
  std::string Name;
  std::uint32_t Port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &Leaf::Name), Field("port", &Leaf::Port)};
  }
};

struct Node {
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  std::string Text;
  Leaf One;
  std::optional<Leaf> Maybe;
  std::vector<std::int32_t> Ints;
  std::optional<std::vector<Leaf>> Leaves;
  std::optional<std::string> MaybeText;
  std::map<std::string, std::int32_t> Counts;
  std::vector<std::optional<std::vector<std::string>>> Nested;
  static constexpr auto JsonFields() {
    return std::tuple{Field("i32", &Node::I32),
                      Field("u32", &Node::U32),
                      Field("i64", &Node::I64),
                      Field("u64", &Node::U64),
                      Field("f32", &Node::F32),
                      Field("f64", &Node::F64),
                      Field("flag", &Node::Flag),
                      Field("text", &Node::Text),
                      Field("one", &Node::One),
                      Field("maybe", &Node::Maybe),
                      Field("ints", &Node::Ints),
                      Field("leaves", &Node::Leaves),
                      Field("maybe_text", &Node::MaybeText),
                      Field("counts", &Node::Counts),
                      Field("nested", &Node::Nested)};
  }
};

static_assert(Streamable<Node>);
static_assert(!Streamable<std::vector<boost::json::value>>);

// Decoding from events must give what decoding the tree gives: the same values
// (compared through their encoding) and the same error texts.
TEST(RecordStreamTest, AgreesWithTheTreeDecoder) {
  const std::string long_escaped =
      "\"" + std::string(3000, 'a') + "\\n\\u00e9" + std::string(3000, 'b') + "\\\"\"";
  const char* cases[] = {
      // values of every kind
      R"({"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,)"
      R"("f32":0.1,"f64":1e300,"flag":true,"text":"a\"b\u00e9","one":{"name":"x","port":80},)"
      R"("maybe":{"name":"y"},"ints":[1,2,3],"leaves":[{"name":"a","port":1},{"port":2}],)"
      R"("maybe_text":"t","counts":{"b":2,"a":1},"nested":[["x","y"],null,[]]})",
      // null and absent
      R"({"i32":null,"text":null,"one":null,"maybe":null,"ints":null,"leaves":null,)"
      R"("maybe_text":null,"counts":null,"nested":null})",
      R"({})",
      "null",
      R"({"leaves":[],"ints":[],"counts":{}})",
      // keys: exact first, then ignoring case; unknown keys with nested values skipped
      R"({"I32":5,"Text":"folded","unknown":{"a":[1,{"b":[2,3]}],"c":"d"},"ONE":{"NAME":"n"}})",
      R"({"i32":1,"I32":2})",
      R"({"skip":[[[[]]]],"i32":7,"more":[{"x":null}]})",
      // members in another order than the fields, and the same record twice
      R"({"nested":[["q"]],"counts":{"z":1},"text":"r","i32":9,"one":{"port":5,"name":"p"},)"
      R"("leaves":[{"port":1,"name":"a"},{"name":"b","port":2},{"PORT":3}]})",
      // a repeated key: the last value wins, also for a record whose last
      // occurrence leaves out members the first one had
      R"({"i32":1,"i32":2,"text":"a","text":"b"})",
      R"({"one":{"name":"x","port":1},"one":{"port":2},"leaves":[{"name":"a","port":1}],)"
      R"("leaves":[{"port":3}],"maybe":{"name":"m"},"maybe":{"port":4}})",
      // a field again under another spelling: a tree decodes the spellings in the
      // order they first came, each with its last value, merging records
      R"({"one":{"name":"x","port":1},"ONE":{"name":"y"}})",
      R"({"One":{"port":1},"one":{"name":"y"},"One":{"name":"z"}})",
      R"({"one":{"port":1},"One":{"name":"b"},"one":{"name":"c"}})",
      R"({"leaves":[{"name":"a"}],"Leaves":[{"port":2}],"leaves":null})",
      R"({"one":{"port":1},"ONE":{"port":"x"},"ONE":{"name":"n"}})",
      R"({"one":{"port":1},"ONE":{"port":"x"}})",
      // numbers
      R"({"f32":1e38,"f64":-0.0,"i64":42,"u64":0})",
      R"({"f64":12345678901234567890})",
      // exponents past 2^31, which the parser refuses
      R"({"f64":1e-99999999999,"f32":-0e99999999999,"text":"1e99999999999"})",
      R"({"f64":1e99999999999})",
      R"({"i64":0e12345678901})",
      // only the first value is read
      R"({"i32":3} trailing "stuff")",
      R"({"i32":4},"id":7})",
      // errors at every level
      R"({"i32":"7"})",
      R"({"i32":1.5})",
      R"({"i32":2147483648})",
      R"({"u32":-1})",
      R"({"u64":-1})",
      R"({"f32":1e39})",
      R"({"flag":1})",
      R"({"text":5})",
      R"({"text":[]})",
      R"({"one":[]})",
      R"({"one":"x"})",
      R"({"one":{"port":-1}})",
      R"({"maybe":{"port":"x"}})",
      R"({"ints":{}})",
      R"({"ints":[1,"x"]})",
      R"({"ints":"x"})",
      R"({"leaves":[{"name":5}]})",
      R"({"leaves":[1]})",
      R"({"counts":[]})",
      R"({"counts":{"a":"x"}})",
      R"({"nested":[[1]]})",
      R"({"nested":[{}]})",
      R"([1])",
      R"("text")",
      "5",
      R"({"i32":1)",
      "",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(R"({"text":)" + long_escaped + R"(,"counts":{)" + long_escaped + ":1}}");
  for (const std::string& text : texts) {
    Node tree;
    Node streamed;
    Error tree_err;
    {
      // The tree decoder reads only the first value too.
      auto parsed = ParseFirst(text);
      tree_err = parsed.err ? parsed.err : DecodeValue(parsed.value, tree);
    }
    Error stream_err = DecodeFirstStreaming(text, streamed);
    ASSERT_EQ(static_cast<bool>(tree_err), static_cast<bool>(stream_err))
        << text << "\ntree: " << tree_err.Text() << "\nstream: " << stream_err.Text();
    if (tree_err) {
      // Syntax errors are worded by the parser in either case; decoding errors match.
      if (tree_err.Text().starts_with("json: cannot")) {
        EXPECT_EQ(tree_err.Text(), stream_err.Text()) << text;
      }
      continue;
    }
    EXPECT_EQ(Encode(tree), Encode(streamed)) << text;
  }
}

// Doubles are read correctly rounded from their text, by both decoders, so that a
// value passed on is written back with the same digits.
TEST(RecordStreamTest, DoublesReadCorrectlyRounded) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"0.9097040631431023", "0.9097040631431023"},
      {"1649621036.4357321", "1649621036.4357321"},
      {"123456789012345680000", "123456789012345680000"},
      {"33.33333333333333", "33.33333333333333"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"-1e-2147483648", "-0"},
      {"0.0e2147483648", "0"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"f64":)" + c.in + "}";
    Node streamed;
    ASSERT_FALSE(DecodeFirstStreaming(text, streamed)) << text;
    auto parsed = ParseFirst(text);
    ASSERT_FALSE(parsed.err) << text;
    Node tree;
    ASSERT_FALSE(DecodeValue(parsed.value, tree)) << text;
    for (const Node* n : {&streamed, &tree}) {
      std::string written;
      ASSERT_TRUE(AppendDouble(written, n->F64));
      EXPECT_EQ(written, c.out) << text;
    }
  }
  // Beyond the double range a number does not fit the field.
  for (std::string big : {"1e400", "-1e999"}) {
    Node n;
    Error err = DecodeFirstStreaming(R"({"f64":)" + big + "}", n);
    EXPECT_EQ(err.Text(),
              "json: cannot unmarshal number " + big + R"( into field "f64" of type float64)");
    auto parsed = ParseFirst(R"({"f64":)" + big + "}");
    ASSERT_FALSE(parsed.err);
    EXPECT_TRUE(DecodeValue(parsed.value, n)) << big;
  }
}

TEST(RecordStreamTest, FloatsReadCorrectlyRoundedFromTheirText) {
  // Each decimal lies just off a midpoint between two floats; through a double it
  // would round onto the midpoint and then to the even neighbour.
  struct Case {
    std::string in;
    float want;
  } cases[] = {
      {"1.0000000596046447753906251", 1.00000012f},
      {"1.0000000596046447753906249", 1.0f},
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"-0", -0.0f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e-50", 0.0f},
      // Just below the point where a float would round beyond the largest one; as a
      // double it is that point exactly, which the tree decoder refuses.
      {"3.4028235677973366e38", 3.4028235e38f},
  };
  for (const auto& c : cases) {
    Node n;
    ASSERT_FALSE(DecodeFirstStreaming(R"({"f32":)" + c.in + "}", n)) << c.in;
    EXPECT_EQ(n.F32, c.want) << c.in;
    EXPECT_EQ(std::signbit(n.F32), std::signbit(c.want)) << c.in;
  }
  for (std::string big : {"3.4028235677973367e38", "1e39"}) {
    Node n;
    Error err = DecodeFirstStreaming(R"({"f32":)" + big + "}", n);
    EXPECT_NE(err.Text().find(R"(into field "f32" of type float32)"), std::string::npos) << big;
  }
}

void Mark(std::string& out, std::string_view in) {
  for (char c : in) out += c == '\xff' ? '?' : c;
}

TEST(RecordStreamTest, RepairsStringsAndMapKeys) {
  Node n;
  ASSERT_FALSE(DecodeFirstStreaming(
      "{\"text\":\"a\xff\",\"counts\":{\"k\xff\":1},\"t\xffxt\":\"x\"}", n, &Mark));
  EXPECT_EQ(n.Text, "a?");
  EXPECT_EQ(n.Counts.count("k?"), 1u);
}

TEST(RecordStreamTest, DepthLimit) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  Node n;
  EXPECT_TRUE(DecodeFirstStreaming(R"({"skip":)" + deep + "}", n, nullptr, 50));
  EXPECT_FALSE(DecodeFirstStreaming(R"({"skip":)" + deep + "}", n, nullptr, 1000));
}

}  // namespace
}  // namespace morla::json
