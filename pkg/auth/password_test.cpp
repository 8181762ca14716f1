/*
 * Tests password checking against fixed hashes, then the accepted hash form, then the making of
 * new hashes. The first part shows that VerifyPassword agrees with bcrypt as others compute it;
 * the last part relies on that and checks new hashes by verifying them. Rows with odd input matter
 * most, since a refusal must come back as false or an error and not as a match.
 */
#include "pkg/auth/password.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::auth {
namespace {

// Published bcrypt test vectors; the three prefixes name the same computation for
// passwords of ASCII letters.
TEST(VerifyPasswordTest, KnownHashes) {
  struct Case {
    std::string password;
    std::string hash;
    bool match;
  };
  const std::string u = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Exactly 72 characters (10 + 26 + 26 + 10), the most that bcrypt reads, so the hash below fits
  // it with or without a tail.
  const std::string long_password =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // u.substr(4) drops "$2a$", so that the same cost, salt and digest can be tried under the other
  // prefixes. The length 5 in the NUL row keeps the "x" after the NUL; cut at the NUL, the
  // password would be "U*U" and match.
  const Case cases[] = {
      {"U*U", u, true},
      {"U*U", "$2b$" + u.substr(4), true},
      {"U*U", "$2y$" + u.substr(4), true},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", true},
      {"U*U ", u, false},
      {"U*u", u, false},
      {"", u, false},
      // bcrypt reads 72 bytes: what follows does not count.
      {long_password + "chars after 72 are ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", true},
      {long_password, "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", true},
      // A NUL would end the password early inside crypt: refused.
      {std::string("U*U\0x", 5), u, false},
      {std::string(kMaxOfferedPasswordBytes + 1, 'a'), u, false},
      // Not bcrypt: never a match, not even with the text itself.
      {"U*U", "U*U", false},
      {"x", "$1$saltsalt$abcdefghijklmnopqrstuv", false},
      {"x", "$6$salt$" + std::string(86, 'a'), false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // Cutting the password to 20 characters keeps the 1025-byte row from flooding a failure
    // message.
    SCOPED_TRACE(c.password.substr(0, 20) + " / " + c.hash);
    EXPECT_EQ(VerifyPassword(c.password, c.hash), c.match);
  }
}

TEST(IsBcryptHashTest, Forms) {
  // These are 53 characters, so a prefix of 7 such as "$2a$05$" makes the full 60.
  const std::string body = "CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Case {
    std::string text;
    bool ok;
  };
  // Several bad rows are built to be 60 characters long, so that the length test cannot refuse
  // them. "$2b$5$" gets an extra "C" for its missing cost digit and fails on the position of the
  // third "$"; the row ending in "!" fails only on the alphabet.
  const Case cases[] = {
      {"$2a$05$" + body, true},
      {"$2b$12$" + body, true},
      {"$2y$31$" + body, true},
      {"$2x$05$" + body, false},  // the broken-8-bit variant is not accepted
      {"$2$05$" + body, false},
      {"$2b$03$" + body, false},
      {"$2b$32$" + body, false},
      {"$2b$5$" + body + "C", false},
      {"$2b$05$" + body.substr(1), false},
      {"$2b$05$" + body + "C", false},
      {"$2b$05$" + body.substr(1) + "!", false},
      {"hunter2", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBcryptHash(c.text), c.ok) << c.text;
}

TEST(HashPasswordTest, MakesVerifiableSaltedHashes) {
  // Cost 4 is the lowest allowed and keeps the test quick, as each step up doubles the work.
  auto a = HashPassword("correct horse", 4);
  auto b = HashPassword("correct horse", 4);
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_TRUE(IsBcryptHash(a.value));
  // The cost is written with two digits, so 4 appears as "04".
  EXPECT_EQ(a.value.substr(0, 7), "$2b$04$");
  EXPECT_NE(a.value, b.value) << "each hash has its own salt";
  EXPECT_TRUE(VerifyPassword("correct horse", a.value));
  EXPECT_TRUE(VerifyPassword("correct horse", b.value));
  EXPECT_FALSE(VerifyPassword("correct horse!", a.value));
  // Bytes beyond ASCII count.
  auto u = HashPassword("pässwörd", 4);
  ASSERT_FALSE(u.err);
  EXPECT_TRUE(VerifyPassword("pässwörd", u.value));
  // The plain-letter spelling has other bytes, and nothing in the code folds one spelling into the
  // other.
  EXPECT_FALSE(VerifyPassword("passwoerd", u.value));
}

TEST(HashPasswordTest, RefusesWhatBcryptCannotKeep) {
  struct Case {
    std::string password;
    int cost;
  };
  // Each row breaks one rule: empty, NUL inside, 73 bytes, cost below 4 and cost above 31.
  const Case cases[] = {
      {"", 4},
      {std::string("a\0b", 3), 4},
      {std::string(kMaxHashedPasswordBytes + 1, 'a'), 4},
      {"ok", 3},
      {"ok", 32},
  };
  for (const Case& c : cases) {
    auto r = HashPassword(c.password, c.cost);
    EXPECT_TRUE(r.err) << c.password.size() << " bytes, cost " << c.cost;
    // A caller that overlooks err still gets no text that could be stored as a hash.
    EXPECT_TRUE(r.value.empty());
  }
  // 72 bytes are the last length accepted, one less than in the refused row above.
  EXPECT_FALSE(HashPassword(std::string(kMaxHashedPasswordBytes, 'a'), 4).err);
}

}  // namespace
}  // namespace morla::auth
