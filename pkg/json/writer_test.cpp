/*
 * Compares the writer's output byte for byte with literal expected text, so a change in escaping,
 * number notation, comma placement or key order shows up as a failed comparison. The early tests
 * call the free append functions on an empty string, and the later ones drive a Writer or Encode
 * through whole values. A Writer appends to a string owned by the test, which is why that string
 * is cleared or created anew before the next comparison. The time test also depends on the
 * process's TZ setting, which its fixture changes and then removes.
 */
#include "pkg/json/writer.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "pkg/json/record.h"

namespace morla::json {
namespace {

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each stray byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The notation changes at both ends of the plain range: 1e-6 is written out and 1e-7 is not, 1e20
// is written out and 1e21 is not. The literal 9007199254740993.0 is 2^53 + 1, which no double can
// hold, so it is already 9007199254740992 before AppendDouble sees it.
TEST(WriterTest, DoublesShortestWithNotationRules) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      // Above 2^53 the shortest digits are padded with zeros, not written out exactly.
      {1.2345678901234567e18, "1234567890123456800"},
      {3.0000000000000004e17, "300000000000000060"},
      {123456789012345678901.0, "123456789012345680000"},
      {-9007199254740993.0, "-9007199254740992"},
      {1.5e-5, "0.000015"},
      {-0.00012, "-0.00012"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
}

// Going through double would print 0.1f as 0.10000000149011612, so these cases hold only if the
// digits are chosen at float precision. 12345678848 needs just the digits 12345679 to read back as
// the same float, and zeros fill the rest. 16777217 is 2^24 + 1 and rounds to 16777216 as a float.
TEST(WriterTest, FloatsShortestAt32Bits) {
  struct Case {
    float in;
    const char* out;
  };
  const Case cases[] = {{0.1f, "0.1"},
                        {5.f, "5"},
                        {12.34f, "12.34"},
                        {1e-7f, "1e-7"},
                        {3.4028235e38f, "3.4028235e+38"},
                        {0.25f, "0.25"},
                        {12345678848.f, "12345679000"},
                        {16777217.f, "16777216"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.in));
    EXPECT_EQ(out, c.out);
  }
}

// The calls after the refused number still run, since the error is recorded and not thrown; the
// caller has to ask Ok() at the end. Encode reports the same condition by returning an empty
// string and setting the error.
TEST(WriterTest, NonFiniteNumbersAreRefused) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.BeginObject();
    w.Key("x");
    w.Double(v);
    w.EndObject();
    EXPECT_FALSE(w.Ok());
    EXPECT_NE(w.ErrorText().find("unsupported value"), std::string::npos);
  }
  Error err;
  EXPECT_EQ(Encode(std::vector<float>{1.f, std::numeric_limits<float>::quiet_NaN()}, &err), "");
  EXPECT_TRUE(err);
}

TEST(WriterTest, ContainersAndCommas) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // This is 2^64 - 1, above the int64 range, so it has to go through Uint.
  w.Uint(18446744073709551615ull);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  // The closed inner object took its own comma flag with it, so the enclosing array's flag,
  // already set, puts the comma between {} and [].
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.String("x");
  w.Key("c");
  w.Raw(R"({"k":1})");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null,{},[]],"b":"x","c":{"k":1}})");
}

// Byte order puts Z (0x5a) before the lower-case letters (from 0x61) and the two-byte character
// last, as it starts with 0xc3. std::map already iterates in that order for std::string keys.
TEST(WriterTest, MapKeysInByteOrder) {
  std::map<std::string, int> m{{"total", 3}, {"data", 1}, {"page", 2}, {"\xc3\xa9", 4}, {"Z", 5}};
  EXPECT_EQ(Encode(m), "{\"Z\":5,\"data\":1,\"page\":2,\"total\":3,\"\xc3\xa9\":4}");
}

// The first document repeats the key "a" and the later value wins, so its array of numbers is gone
// from the output. The second document therefore carries the numbers under a key of their own.
// 9007199254740993 would come out ending in 992 if it passed through a double, while 1e2 is parsed
// as a double and written as 100.
TEST(WriterTest, ParsedValueSortedWithExactIntegers) {
  auto v = boost::json::parse(
      R"({"b":1,"a":[9007199254740993,-9223372036854775808,18446744073709551615,1.5,1e2],"a":"last"})");
  std::string out;
  Writer w(out);
  w.Value(v);
  EXPECT_EQ(out, R"({"a":"last","b":1})");
  auto v2 = boost::json::parse(
      R"({"z":{"y":1,"x":2},"n":[9007199254740993,-9223372036854775808,18446744073709551615,1.5,1e2]})");
  out.clear();
  Writer w2(out);
  w2.Value(v2);
  EXPECT_EQ(
      out,
      R"({"n":[9007199254740993,-9223372036854775808,18446744073709551615,1.5,100],"z":{"x":2,"y":1}})");
}

class TimeTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and tzset makes the C library read it again; localtime_r is
  // not required to do so by itself.
  void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// 5 ms keeps its leading zeros as .005, while 120 ms loses the trailing one and becomes .12. The
// last case subtracts 2 h 30 min from 01:26:53 and lands on the previous day, so the date has to
// be computed from local time too.
TEST_F(TimeTest, Rfc3339LocalWithTrimmedFraction) {
  using namespace std::chrono;
  // 2025-03-14T01:26:53Z
  system_clock::time_point base{seconds{1741915613}};
  struct Case {
    const char* tz;
    milliseconds frac;
    const char* out;
  };
  const Case cases[] = {
      {"UTC", 0ms, "2025-03-14T01:26:53Z"},
      {"UTC", 120ms, "2025-03-14T01:26:53.12Z"},
      {"UTC", 589ms, "2025-03-14T01:26:53.589Z"},
      {"Asia/Shanghai", 5ms, "2025-03-14T09:26:53.005+08:00"},
      {"America/St_Johns", 0ms, "2025-03-13T22:56:53-02:30"},
  };
  for (const auto& c : cases) {
    SetTz(c.tz);
    std::string out;
    AppendTime(out, base + c.frac);
    EXPECT_EQ(out, c.out) << c.tz;
  }
}

}  // namespace
}  // namespace morla::json
