/*
 * Checks the encoder against tables of input and expected bytes, texts that must be refused, the
 * nesting limit, and json::Writer on generated documents. Each test runs its texts through a
 * single encoder, so state left over from one text would show up in the result of a later one.
 */
#include "cli/server/service/diagnosis/record_encoder.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <boost/json/parse.hpp>

#include "pkg/json/writer.h"

namespace morla::diagnosis {
namespace {

struct Case {
  std::string in;
  std::string out;
};

std::string Encode(RecordEncoder& enc, std::string_view in) {
  const std::string* out = enc.Encode(in);
  return out ? *out : "<none>";
}

TEST(RecordEncoderTest, ObjectsSortedWithLastKeyWinning) {
  // In the fourth case the inner objects close first and are already in order when the outer one
  // is sorted. The outer keys then sort as a, a, b, c, and the earlier a is skipped because an
  // equal key follows it, which leaves the object value and drops the 1.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":0,"a":1,"c":3,"a":{"z":1,"y":[{"q":1,"p":2}]}})",
       R"({"a":{"y":[{"p":2,"q":1}],"z":1},"b":0,"c":3})"},
      {R"({"x":{"k":1,"k":2,"j":0},"x":{"k":3}})", R"({"x":{"k":3}})"},
      {R"({"B":1,"a":2,"_":3,"aa":4,"":5})", R"({"":5,"B":1,"_":3,"a":2,"aa":4})"},
      // Keys compare as read, escapes resolved.
      {R"({"\u0062":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xC3\xA9\":1}"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"([{}, [], [[]], {"a":[]}])", R"([{},[],[[]],{"a":[]}])"},
      {" \t{ \"a\" : [ 1 , 2 ] }\r ", R"({"a":[1,2]})"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"("text")", R"("text")"},
  };
  RecordEncoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(enc, c.in), c.out);
  }
}

TEST(RecordEncoderTest, Numbers) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its exact output shows that
  // integers do not pass through one. 18446744073709551615 is the largest unsigned 64-bit value.
  // The two ends of the double range differ: 1e-400 underflows to 0 and is accepted, while 1e400
  // overflows and makes the whole text unreadable.
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-7", "-7"},
      // Integers that fit 64 bits stay exact.
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      // Everything else goes through the nearest double.
      {"100000000000000000000000", "1e+23"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0.1", "0.1"},
      {"1.5e-7", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"76.719194496731303", "76.7191944967313"},
      {"23445853463659930e-14", "234.4585346365993"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"[1e400]", "<none>"},
      {"-1e400", "<none>"},
      // Exponents past 2^31, which the parser refuses, still give their value.
      {"[0e2147483648,1e-2147483648,-0.0e99999999999,2.5E-0000000000012345678901]", "[0,0,-0,0]"},
      {R"({"a":1e-99999999999,"b":"1e99999999999"})", R"({"a":0,"b":"1e99999999999"})"},
      {"[1,1e99999999999]", "<none>"},
      {R"(["\ud800",0e9999999999])", "[\"\xEF\xBF\xBD\",0]"},
  };
  RecordEncoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(enc, c.in), c.out);
  }
}

TEST(RecordEncoderTest, Strings) {
  // An escaped backslash followed by ud800 is ordinary text, and it must survive even when a real
  // unpaired surrogate in the same text sets off the repair. The keys a\xFF and a\xFE differ as
  // bytes but both read as a and U+FFFD, so they count as one repeated key and the value 2 wins.
  const std::vector<Case> cases = {
      {R"("<a> & b")", R"("\u003ca\u003e \u0026 b")"},
      {R"("tab\tnl\ncr\rq\"bs\\sl\/")", R"("tab\tnl\ncr\rq\"bs\\sl/")"},
      {R"("\u0000\u001f\u007f")", "\"\\u0000\\u001f\x7f\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 and unpaired surrogates read as U+FFFD.
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"({"k":"\ud800","\\ud800":1})", "{\"\\\\ud800\":1,\"k\":\"\xEF\xBF\xBD\"}"},
      {"{\"a\xFF\":1,\"a\xFE\":2}", "{\"a\xEF\xBF\xBD\":2}"},
      {"{\"\xFF\":1,\"\xEF\xBF\xBD\":2,\"a\":3}", "{\"a\":3,\"\xEF\xBF\xBD\":2}"},
  };
  RecordEncoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(enc, c.in), c.out);
  }
}

TEST(RecordEncoderTest, RejectsWhatIsNotOneValue) {
  // Some of these texts stop inside an open object, such as {"a":1, while others hold a complete
  // value with more text behind it, such as 1 2. The first kind leaves open frames and members in
  // the handler, which the reset before the next parse has to clear.
  RecordEncoder enc;
  for (std::string in :
       {"", " ", "\r", "{", "{\"a\":1", "{\"a\":1} x", "1 2", "{}{}", "nul", "'a'", "{\"a\":01}",
        "[1,]", "\"raw\ttab\"", "{\"a\":1,}", "// c\n1", "\xEF\xBB\xBF{}", "NaN", "\"\\x\""}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(enc.Encode(in), nullptr);
    // A failure leaves nothing behind for the next text.
    EXPECT_EQ(Encode(enc, R"({"b":[1],"a":"x"})"), R"({"a":"x","b":[1]})");
  }
}

// The parser recurses once per level; sanitizer builds need far more stack per
// level than the release build, so the deep cases run on a thread with a large stack.
void RunWithLargeStack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512u << 20);
  pthread_t t;
  // ASSERT_EQ returns from the function on failure, so pthread_join is reached only with a thread
  // that was started. The function pointer travels as the void* argument, so fn has to be a plain
  // function or a lambda without captures.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  pthread_attr_destroy(&attr);
  // Waiting here keeps the expectations checked on the thread within the running test.
  pthread_join(t, nullptr);
}

TEST(RecordEncoderTest, DepthLimit) {
  RunWithLargeStack([] {
    RecordEncoder enc;
    // 10000 levels are the deepest that is accepted and 10001 the first that is refused. Empty
    // nested arrays are already in compact form, so the output equals the input.
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_EQ(Encode(enc, ok), ok);
    std::string deep = std::string(10001, '[') + std::string(10001, ']');
    EXPECT_EQ(enc.Encode(deep), nullptr);
  });
}

// Against the document writer: the same bytes for documents whose numbers are
// integers or exact binary fractions (where the parser's own conversion is exact).
TEST(RecordEncoderTest, MatchesTheDocumentWriter) {
  // The fixed seed repeats the same documents on each run of a build, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "id" is listed twice to make repeated keys in one object more frequent. The pick(10) and
  // pick(14) calls below must match the lengths of these two arrays.
  const char* keys[] = {"id", "name", "a", "b", "Z", "z", "\u00e9t\u00e9", "x<y", "", "id"};
  const char* scalars[] = {"0",          "-12",     "9223372036854775807",
                           "0.5",        "-2.25",   "true",
                           "false",      "null",    "\"s\"",
                           "\"<&>\"",    "1e3",     "\"\\n\"",
                           "\"\u2028\"", "1024.125"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Kind 0 is an object, 1 an array and 2 a scalar. Containers appear at depths 0 to 3 only,
    // which ends the recursion after at most four nested levels.
    int kind = depth > 3 ? 2 : pick(3);
    if (kind == 0) {
      std::string s = "{";
      for (int i = 0, n = pick(6); i < n; ++i) {
        if (i) s += ",";
        s += "\"" + std::string(keys[pick(10)]) + "\":" + gen(depth + 1);
      }
      return s + "}";
    }
    if (kind == 1) {
      std::string s = "[";
      for (int i = 0, n = pick(4); i < n; ++i) {
        if (i) s += ",";
        s += gen(depth + 1);
      }
      return s + "]";
    }
    return scalars[pick(14)];
  };
  RecordEncoder enc;
  for (int i = 0; i < 2000; ++i) {
    std::string doc = gen(0);
    SCOPED_TRACE(doc);
    std::string expected;
    json::Writer w(expected);
    // The expected text comes from a parsed document tree, whereas the encoder writes while it
    // parses, so sorting and repeated keys are compared across two separate routes.
    w.Value(boost::json::parse(doc));
    EXPECT_EQ(Encode(enc, doc), expected);
  }
}

}  // namespace
}  // namespace morla::diagnosis
