/*
 * Pins the digest helpers to known answers: SHA-256 values in hex, the accepted hex form at its
 * length and alphabet limits, and equality of whole strings. The random helpers have no fixed
 * answer, so their sizes, alphabet and lack of repeats are tested instead.
 */
#include "pkg/auth/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morla::auth {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a".
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
  }
  // Nothing is put between salt and data, so "ab" with "c" hashes the same three bytes as "abc".
  EXPECT_EQ(SaltedSha256("ab", "c"), Sha256("abc"));
}

TEST(Sha256Test, HexForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSha256Hex(c.text), c.ok) << c.text;
}

TEST(ConstantTimeEqualTest, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // Equal up to the NUL in both lines; the second pair differs after it, which a C string
  // comparison would miss.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(RandomTest, SizesAndUniqueness) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_EQ(RandomHex(32).size(), 64u);
  std::set<std::string> seen;
  // insert() reports false in second for a value already in the set, so one repeat among the 1000
  // fails the test.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(RandomHex(32)).second);
  for (char c : RandomHex(64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace
}  // namespace morla::auth
