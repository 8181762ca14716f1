/*
 * Checks who a request is taken for, when sessions end, when an address is refused and which user
 * and token lists are rejected. The fixture builds a fresh Authenticator for each test, with two
 * users, two tokens and a low limit on failed attempts, and gives it a clock that moves only when
 * a test moves it. Failures add up per client address within a test, so the order of calls and the
 * choice of address matter. Create's refusals are tested without the fixture, since each case
 * needs options of its own.
 */
#include "pkg/auth/authenticator.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/auth/password.h"

namespace morla::auth {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test adds to `now`, so twelve idle hours pass at once and all failures
// in a loop fall on the same instant.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthOptions o;
    o.users = {{"alice", Hash("alice-pw"), Role::kAdmin},
               {"victor", Hash("victor-pw"), Role::kViewer}};
    // One digest is kept in lower case, as Sha256Hex writes it, and one in upper case, so that the
    // token rows prove both spellings match.
    o.tokens = {{"ci", Sha256Hex("ci-token"), Role::kAdmin},
                {"dash", Upper(Sha256Hex("dash-token")), Role::kViewer}};
    o.login_limit = {3, 100};
    o.sessions = {12h, 100};
    // Reads clock_ anew at each call, so moving the fake time acts on an Authenticator that is
    // already built.
    o.clock = [this] { return clock_.now; };
    auto made = Authenticator::Create(std::move(o));
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use auth_
    // without checking it.
    ASSERT_FALSE(made.err) << made.err.Text();
    auth_ = made.value;
  }

  // EXPECT rather than ASSERT: gtest's fatal assertions contain a plain return and do not compile
  // in a function that returns a value.
  static std::string Hash(const std::string& pw) {
    auto h = HashPassword(pw, 4);
    EXPECT_FALSE(h.err);
    return h.value;
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string Basic(const std::string& user, const std::string& pw) {
    return "Basic " + EncodeBase64(user + ":" + pw);
  }

  // Must stay above auth_: members are destroyed in reverse order, and the Authenticator holds a
  // clock that refers to this one.
  FakeClock clock_;
  std::shared_ptr<Authenticator> auth_;
};

TEST_F(AuthenticatorTest, EachWayOfSayingWhoCalls) {
  // The session rows below need a live id, so the login comes first.
  const LoginOutcome login = auth_->Login("victor", "victor-pw", "192.0.2.1");
  ASSERT_EQ(login.status, AuthStatus::kOk);
  const std::string cookie = "theme=dark; morla_session=" + login.session_id;

  struct Case {
    std::string name;
    std::string authorization;
    std::string cookie;
    AuthStatus status;
    std::string caller = {};
    Role role = Role::kViewer;
    Caller::Via via = Caller::Via::kSession;
  };
  // Two rows fail a Basic verification from the one address used below, which stays under the
  // limit of three. Further failing Basic rows could turn later ones into kLimited.
  const Case cases[] = {
      {"nothing", "", "", AuthStatus::kMissing},
      {"other cookies only", "", "theme=dark", AuthStatus::kMissing},
      {"session", "", cookie, AuthStatus::kOk, "victor", Role::kViewer, Caller::Via::kSession},
      {"unknown session", "", "morla_session=" + std::string(64, 'a'), AuthStatus::kInvalid},
      {"malformed session", "", "morla_session=x", AuthStatus::kInvalid},
      {"admin token", "Bearer ci-token", "", AuthStatus::kOk, "ci", Role::kAdmin,
       Caller::Via::kToken},
      {"token stored in upper case", "Bearer dash-token", "", AuthStatus::kOk, "dash",
       Role::kViewer, Caller::Via::kToken},
      {"wrong token", "Bearer ci-token2", "", AuthStatus::kInvalid},
      {"basic", Basic("alice", "alice-pw"), "", AuthStatus::kOk, "alice", Role::kAdmin,
       Caller::Via::kBasic},
      {"basic wrong password", Basic("alice", "victor-pw"), "", AuthStatus::kInvalid},
      {"basic unknown user", Basic("mallory", "alice-pw"), "", AuthStatus::kInvalid},
      {"malformed header", "Basic !!!", "", AuthStatus::kInvalid},
      // The header decides alone, even beside a good session.
      {"bad header beside a session", "Bearer nope", cookie, AuthStatus::kInvalid},
      {"token beside a session", "Bearer ci-token", cookie, AuthStatus::kOk, "ci", Role::kAdmin,
       Caller::Via::kToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthOutcome got = auth_->Authenticate({c.authorization, c.cookie, "198.51.100.9"});
    EXPECT_EQ(got.status, c.status);
    // The caller is compared only with kOk; the refused rows leave their expected caller at its
    // defaults.
    if (c.status != AuthStatus::kOk) continue;
    EXPECT_EQ(got.caller.name, c.caller);
    EXPECT_EQ(got.caller.role, c.role);
    EXPECT_EQ(got.caller.via, c.via);
  }
}

TEST_F(AuthenticatorTest, LoginLogoutAndIdleExpiry) {
  // Two failures from this address leave room under the limit of three, so the right password is
  // still accepted next.
  EXPECT_EQ(auth_->Login("alice", "wrong", "192.0.2.1").status, AuthStatus::kInvalid);
  EXPECT_EQ(auth_->Login("nobody", "alice-pw", "192.0.2.1").status, AuthStatus::kInvalid);
  const LoginOutcome ok = auth_->Login("alice", "alice-pw", "192.0.2.1");
  ASSERT_EQ(ok.status, AuthStatus::kOk);
  EXPECT_EQ(ok.caller.name, "alice");
  EXPECT_EQ(ok.caller.role, Role::kAdmin);
  const std::string cookie = "morla_session=" + ok.session_id;
  EXPECT_EQ(auth_->Authenticate({"", cookie, ""}).status, AuthStatus::kOk);

  // The session was last used at hour 1000 and is now idle for exactly the configured 12 hours:
  // reaching the limit already ends it.
  clock_.now += 12h;
  EXPECT_EQ(auth_->Authenticate({"", cookie, ""}).status, AuthStatus::kInvalid);

  const LoginOutcome again = auth_->Login("alice", "alice-pw", "192.0.2.1");
  const std::string cookie2 = "morla_session=" + again.session_id;
  EXPECT_TRUE(auth_->Logout(cookie2));
  // The first call removed the session, so the same cookie now ends nothing. An empty header,
  // next, names no session at all.
  EXPECT_FALSE(auth_->Logout(cookie2));
  EXPECT_FALSE(auth_->Logout(""));
  EXPECT_EQ(auth_->Authenticate({"", cookie2, ""}).status, AuthStatus::kInvalid);
}

TEST_F(AuthenticatorTest, FailedLoginsAndBasicAttemptsAreLimitedPerAddress) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth_->Login("alice", "guess" + std::to_string(i), "192.0.2.1").status,
              AuthStatus::kInvalid);
  }
  // Now even the right password is refused from there, without being checked.
  const LoginOutcome limited = auth_->Login("alice", "alice-pw", "192.0.2.1");
  EXPECT_EQ(limited.status, AuthStatus::kLimited);
  EXPECT_GE(limited.retry_after, 1s);
  EXPECT_TRUE(limited.session_id.empty());
  // The failures were all for alice, yet victor is refused too: the count belongs to the address,
  // not to the user. This pair has not been verified before, so no remembered result lets it
  // through.
  EXPECT_EQ(auth_->Authenticate({Basic("victor", "victor-pw"), "", "192.0.2.1"}).status,
            AuthStatus::kLimited);
  // Another address logs in.
  EXPECT_EQ(auth_->Login("alice", "alice-pw", "192.0.2.2").status, AuthStatus::kOk);

  // Basic guesses count as well.
  for (int i = 0; i < 3; ++i) {
    // The request holds only views. The temporary header string lives until the end of the full
    // expression, long enough for the call.
    EXPECT_EQ(
        auth_->Authenticate({Basic("victor", "no" + std::to_string(i)), "", "192.0.2.3"}).status,
        AuthStatus::kInvalid);
  }
  EXPECT_EQ(auth_->Login("victor", "victor-pw", "192.0.2.3").status, AuthStatus::kLimited);
  // The fake clock has not moved since the first failure, so this one step frees both limited
  // addresses.
  clock_.now += 60s;
  EXPECT_EQ(auth_->Login("victor", "victor-pw", "192.0.2.3").status, AuthStatus::kOk);
  EXPECT_EQ(auth_->Login("alice", "alice-pw", "192.0.2.1").status, AuthStatus::kOk);
}

TEST_F(AuthenticatorTest, BasicIsVerifiedOnceThenRemembered) {
  const std::string good = Basic("alice", "alice-pw");
  const std::string bad = Basic("alice", "nope");
  // No bcrypt is needed when nothing is offered, nor for a bearer token, even an unknown one,
  // which is only hashed with SHA-256.
  EXPECT_TRUE(auth_->IsCheap({"", "", ""}));
  EXPECT_TRUE(auth_->IsCheap({"Bearer x", "", ""}));
  // Asking does not verify or remember the pair; it turns cheap only after Authenticate has
  // accepted it.
  EXPECT_FALSE(auth_->IsCheap({good, "", ""}));
  ASSERT_EQ(auth_->Authenticate({good, "", "192.0.2.1"}).status, AuthStatus::kOk);
  EXPECT_TRUE(auth_->IsCheap({good, "", ""}));
  // A wrong password is never remembered.
  EXPECT_EQ(auth_->Authenticate({bad, "", "192.0.2.1"}).status, AuthStatus::kInvalid);
  EXPECT_FALSE(auth_->IsCheap({bad, "", ""}));
  // A remembered pair passes even while its address is limited: it was proven before.
  for (int i = 0; i < 3; ++i) auth_->Login("alice", "x", "192.0.2.1");
  // The wrong Basic password above was the first failure, so the second login of the loop reaches
  // the limit of three and the address is limited by now.
  EXPECT_EQ(auth_->Authenticate({good, "", "192.0.2.1"}).status, AuthStatus::kOk);
}

TEST(AuthenticatorCreateTest, RefusesBadLists) {
  const std::string hash = HashPassword("pw", 4).value;
  struct Case {
    std::string name;
    AuthOptions options;
    std::string error;
  };
  // Each case is pushed with empty options and then filled through cases.back(), which is valid
  // only until the next push_back. The expected messages count entries from 1.
  std::vector<Case> cases;
  cases.push_back(
      {"plain text password", {}, "user 1 (a): the password hash is not a bcrypt hash"});
  cases.back().options.users = {{"a", "hunter2", Role::kAdmin}};
  cases.push_back({"empty name", {}, "user 1: the name is empty"});
  cases.back().options.users = {{"", hash, Role::kAdmin}};
  cases.push_back({"colon in name", {}, "user 2: a name may not hold a colon"});
  // Basic credentials are split at the first colon, so "b:c" would arrive as user "b" and could
  // never match. The good first entry shows that the message names the second.
  cases.back().options.users = {{"a", hash, Role::kAdmin}, {"b:c", hash, Role::kAdmin}};
  cases.push_back({"twice", {}, "user 2: the name \"a\" is given twice"});
  cases.back().options.users = {{"a", hash, Role::kAdmin}, {"a", hash, Role::kViewer}};
  cases.push_back({"short digest", {}, "token 1 (t): sha256 is not 64 hex digits"});
  cases.back().options.tokens = {{"t", "abc", Role::kAdmin}};
  cases.push_back({"token twice", {}, "token 2: the name \"t\" is given twice"});
  // The digests differ, so the name alone makes the second entry a duplicate.
  cases.back().options.tokens = {{"t", std::string(64, 'a'), Role::kAdmin},
                                 {"t", std::string(64, 'b'), Role::kAdmin}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Authenticator::Create(std::move(c.options));
    ASSERT_TRUE(made.err);
    // Looks for the expected text anywhere in the message, so words around it do not fail the
    // case.
    EXPECT_NE(made.err.Text().find(c.error), std::string::npos) << made.err.Text();
    EXPECT_FALSE(made.value);
  }
  // Empty lists are no error: they give an Authenticator with authentication off. Authenticate
  // still judges a header that is offered, so a caller has to ask Enabled() itself.
  auto off = Authenticator::Create({});
  ASSERT_FALSE(off.err);
  EXPECT_FALSE(off.value->Enabled());
  EXPECT_EQ(off.value->Authenticate({"Bearer x", "", ""}).status, AuthStatus::kInvalid);
}

}  // namespace
}  // namespace morla::auth
