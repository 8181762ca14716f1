/*
 * Pins the results of the URL helpers, mostly with tables of inputs and exact outputs. Refused
 * inputs sit beside good ones, and the loops print the input on a mismatch so that the broken row
 * can be found. No test shares state with another.
 */
#include "cli/server/http/url.h"

#include <gtest/gtest.h>

namespace morla::http {
namespace {

// Only the first '?' splits, so "/a?b?c" has the query "b?c"; an absolute form without a path
// reads as "/".
TEST(UrlTest, SplitTarget) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path;
    std::string_view query;
  } cases[] = {
      {"/ping", true, "/ping", ""},   {"/ping?x=1&y", true, "/ping", "x=1&y"},
      {"/a?b?c", true, "/a", "b?c"},  {"/?", true, "/", ""},
      {"*", true, "*", ""},           {"http://host:80/p/q?z=1", true, "/p/q", "z=1"},
      {"http://host", true, "/", ""}, {"http://host?x", true, "/", "x"},
      {"ping", false, "", ""},        {"", false, "", ""},
      {"://x/y", false, "", ""},      {"1http://x/y", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view path, query;
    ASSERT_EQ(SplitTarget(c.target, path, query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(UrlTest, PercentDecode) {
  struct Case {
    std::string_view in;
    bool ok;
    // A std::string so that a row can hold a NUL: it is built with an explicit length, as a plain
    // literal would end at that byte.
    std::string out;
  } cases[] = {
      {"/a%20b", true, "/a b"},
      {"/a+b", true, "/a+b"},
      {"/%2e%2E/%2f", true, "/..//"},
      {"/a%00b", true, std::string("/a\0b", 4)},
      {"/%", false, ""},
      {"/%4", false, ""},
      {"/%zz", false, ""},
      {"/%C3%A9", true, "/\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(PercentDecode(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(UrlTest, QueryValue) {
  EXPECT_EQ(QueryValue("a=1&b=2", "b"), "2");
  EXPECT_EQ(QueryValue("a=1&a=2", "a"), "1");
  EXPECT_EQ(QueryValue("a=x+y%21", "a"), "x y!");
  EXPECT_EQ(QueryValue("a=+2&b=%2B3+", "a", false), "+2");
  // Only a literal '+' is affected by the flag; %2B is still decoded, so "%2B3+" reads "+3+".
  EXPECT_EQ(QueryValue("a=+2&b=%2B3+", "b", false), "+3+");
  // A key without '=' is present with an empty value, unlike nullopt for a missing key.
  EXPECT_EQ(QueryValue("a", "a"), "");
  EXPECT_EQ(QueryValue("b=1", "a"), std::nullopt);
  EXPECT_EQ(QueryValue("a=%zz&a=2", "a"), "2");  // a pair that does not decode is skipped
  // The ';' does not separate pairs: "a=1;b=2" is one pair and is skipped whole.
  EXPECT_EQ(QueryValue("a=1;b=2", "a"), std::nullopt);
  EXPECT_EQ(QueryValue("", "a"), std::nullopt);
}

// A relative path keeps a ".." that has nothing left to remove: in "a/../.." the first one takes
// "a" and the second stays.
TEST(UrlTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "."},         {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../../x", "/x"}, {"a/../..", ".."},   {"../a", "../a"},
      {"./", "."},       {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(UrlTest, AppendEscapedPath) {
  std::string out;
  constexpr char kIn[] = "/a b/<c>?#%\"\0\xc3\xa9/x-y_z.~:@";
  // The length comes from sizeof because the text holds a NUL in the middle; the - 1 drops only
  // the terminator.
  AppendEscapedPath(out, std::string_view(kIn, sizeof kIn - 1));
  EXPECT_EQ(out, "/a%20b/%3Cc%3E%3F%23%25%22%00%C3%A9/x-y_z.~:@");
}

}  // namespace
}  // namespace morla::http
