/*
 * Pins down what the credential parser, the base-64 codec, the cookie functions and the challenge
 * accept, refuse and write. Most tests run a table of inputs through one function, with the input
 * as the trace so that a failure names its row. Refusals matter as much as matches: near misses
 * such as missing padding or a longer cookie name stand beside the valid forms.
 */
#include "pkg/auth/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::auth {
namespace {

using Scheme = Credentials::Scheme;

TEST(ParseAuthorizationTest, Schemes) {
  struct Case {
    std::string header;
    Scheme scheme;
    std::string user = {};
    std::string password = {};
    std::string token = {};
  };
  // Twelve bytes, so the encoding needs no padding and the rows can append text straight after the
  // last symbol.
  const std::string b64 = EncodeBase64("alice:s3cret");
  // The rows with \xc3\xb6 and \xc3\xa4 carry UTF-8 letters. The first literal is split before "b"
  // because a hex escape takes every hex digit that follows: \xb6b would be read as one number.
  const Case cases[] = {
      {"", Scheme::kNone},
      {"   ", Scheme::kNone},
      {"Basic " + b64, Scheme::kBasic, "alice", "s3cret"},
      {"basic " + b64, Scheme::kBasic, "alice", "s3cret"},
      {"BASIC   " + b64 + "  ", Scheme::kBasic, "alice", "s3cret"},
      // The password may hold colons; the first one splits.
      {"Basic " + EncodeBase64("bob:a:b:c"), Scheme::kBasic, "bob", "a:b:c"},
      {"Basic " + EncodeBase64("bob:"), Scheme::kBasic, "bob", ""},
      {"Basic " + EncodeBase64("b\xc3\xb6"
                               "b:p\xc3\xa4ss"),
       Scheme::kBasic,
       "b\xc3\xb6"
       "b",
       "p\xc3\xa4ss"},
      {"Bearer abc.DEF-123_~+/=", Scheme::kBearer, "", "", "abc.DEF-123_~+/="},
      {"bearer t0ken", Scheme::kBearer, "", "", "t0ken"},
      // Malformed or foreign.
      {"Basic", Scheme::kInvalid},
      {"Basic ", Scheme::kInvalid},
      {"Basic " + EncodeBase64("nocolon"), Scheme::kInvalid},
      {"Basic " + EncodeBase64(":nouser"), Scheme::kInvalid},
      {"Basic " + EncodeBase64("a\nb:pw"), Scheme::kInvalid},
      {"Basic YWxpY2U6czNjcmU", Scheme::kInvalid},  // padding missing
      {"Basic YWxpY2U6czNjcmU=!", Scheme::kInvalid},
      {"Basic " + b64 + " extra", Scheme::kInvalid},
      {"Bearer", Scheme::kInvalid},
      {"Bearer a b", Scheme::kInvalid},
      {"Bearer =abc", Scheme::kInvalid},
      {"Bearer ab=c", Scheme::kInvalid},
      {"Bearer tok\x01", Scheme::kInvalid},
      {"Digest username=\"a\"", Scheme::kInvalid},
      {"Negotiate abc", Scheme::kInvalid},
      {"Bearer " + std::string(kMaxCredentialHeaderBytes, 'a'), Scheme::kInvalid},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the oversized row is longer than 8192.
    SCOPED_TRACE(c.header.substr(0, 60));
    const Credentials got = ParseAuthorization(c.header);
    EXPECT_EQ(got.scheme, c.scheme);
    // Compared for refused headers as well, where the fields must be empty: nothing half parsed
    // may be left behind.
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.token, c.token);
  }
}

TEST(Base64Test, RoundTripsAndRefusesOtherSpellings) {
  // "a" needs two padding signs, "ab" one, "abc" none, and "abcd" starts a second group.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(s)), s);
  }
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(DecodeBase64("YWI="), "ab");
  EXPECT_EQ(DecodeBase64("YWJ="), std::nullopt);  // bits under the padding set
  EXPECT_EQ(DecodeBase64("YQ=="), "a");
  // 'R' is 17 where 'Q' is 16. The first byte would be 'a' either way, but the extra bit falls
  // under the padding, so only "YQ==" is accepted.
  EXPECT_EQ(DecodeBase64("YR=="), std::nullopt);
  // A single symbol holds six bits, too few for a byte.
  EXPECT_EQ(DecodeBase64("Y==="), std::nullopt);
  // Padding is allowed in the last group only, so two padded texts cannot be joined.
  EXPECT_EQ(DecodeBase64("YQ==YQ=="), std::nullopt);
  // Four characters long, so it passes the length check and fails on the space, which is outside
  // the alphabet.
  EXPECT_EQ(DecodeBase64("YW I"), std::nullopt);
  EXPECT_EQ(DecodeBase64("YWI"), std::nullopt);
}

TEST(FindCookieTest, Values) {
  struct Case {
    std::string header;
    // Optional, to tell a cookie with an empty value from one that is absent.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"morla_session=abc", "abc"},
      {"a=1; morla_session=abc; b=2", "abc"},
      {"a=1;morla_session=abc", "abc"},
      {"morla_session=\"abc\"", "abc"},
      {"morla_session=first; morla_session=second", "first"},
      {"morla_session=", ""},
      {"xmorla_session=abc", std::nullopt},
      {"morla_sessionx=abc", std::nullopt},
      {"morla_session", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = FindCookie(c.header, kSessionCookieName);
    // ASSERT, because the comparison below reads *c.value, which must not happen when only `got`
    // holds a value.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.value);
    }
  }
}

// Whole strings are compared, so a lost, added or moved attribute fails. Secure must appear only
// when the flag is set.
TEST(SessionCookieTest, Flags) {
  EXPECT_EQ(SessionCookie("abc", false), "morla_session=abc; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("abc", true),
            "morla_session=abc; Path=/; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(ExpiredSessionCookie(true),
            "morla_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

// The header has to match as a whole, in either case; a longer value that merely begins with it
// gets the Basic challenge.
TEST(ChallengeTest, FrontEndRequestsGetBearerOthersBasic) {
  const struct {
    std::string_view header;
    std::string_view want;
  } cases[] = {
      {"XMLHttpRequest", R"(Bearer realm="morla-ops")"},
      {"xmlhttprequest", R"(Bearer realm="morla-ops")"},
      {"", R"(Basic realm="morla-ops", charset="UTF-8")"},
      {"fetch", R"(Basic realm="morla-ops", charset="UTF-8")"},
      {"XMLHttpRequest2", R"(Basic realm="morla-ops", charset="UTF-8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Challenge(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace morla::auth
