#pragma once

// Authenticator: who sends a request, from its Authorization header or session
// cookie, and the login and logout of the browser's sessions.
//
//   auto made = Authenticator::Create(options);           // once, at start
//   AuthOutcome who = made.value->Authenticate({authorization, cookie, client_ip});
//   if (who.status == AuthStatus::kOk && Allowed(who.caller.role, method, path)) ...
//
// Cost of one request: a session or a bearer token costs a SHA-256 and a table
// probe; Basic authentication costs one bcrypt verification the first time a
// user and password are seen and a salted SHA-256 and a table probe afterwards
// (successful verifications are remembered under a salted hash of the pair, in a
// bounded table). IsCheap tells which requests would need bcrypt, so that the
// caller can run those off its I/O threads; Login always needs it.
//
// Thread-safe: every member may be called from any thread at the same time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/auth/credentials.h"
#include "pkg/auth/digest.h"
#include "pkg/auth/login_limiter.h"
#include "pkg/auth/role.h"
#include "pkg/auth/session_store.h"
#include "pkg/errors/error.h"

namespace morla::auth {

struct User {
  std::string name;
  std::string password_hash;  // bcrypt
  Role role = Role::kViewer;
};

struct Token {
  std::string name;
  std::string sha256;  // hex SHA-256 of the token, either case
  Role role = Role::kViewer;
};

inline constexpr std::size_t kDefaultBasicCacheSize = 1024;

struct AuthOptions {
  std::vector<User> users;
  std::vector<Token> tokens;
  SessionOptions sessions;
  LoginLimitOptions login_limit;
  // Successful Basic verifications remembered at most; zero remembers none.
  std::size_t basic_cache_size = kDefaultBasicCacheSize;
  // The clock of sessions and the login limit; the steady clock when empty (tests set it).
  SessionStore::Clock clock;
};

struct Caller {
  enum class Via { kSession, kToken, kBasic };
  std::string name;
  Role role = Role::kViewer;
  Via via = Via::kSession;
};

enum class AuthStatus {
  kOk,       // `caller` says who
  kMissing,  // nothing offered: answer 401 with WWW-Authenticate
  kInvalid,  // offered but wrong, unknown or expired: 401 as well
  kLimited,  // too many failed attempts from this address: 429 with Retry-After
};

struct AuthOutcome {
  AuthStatus status = AuthStatus::kMissing;
  Caller caller;
  std::chrono::seconds retry_after{0};  // with kLimited
};

// What a request offers; empty views when absent.
struct RequestCredentials {
  std::string_view authorization;   // the Authorization header's value
  std::string_view cookie;          // the Cookie header's value
  std::string_view client_address;  // the peer's IP address, without port
};

struct LoginOutcome {
  AuthStatus status = AuthStatus::kInvalid;  // kOk, kInvalid or kLimited
  Caller caller;
  std::string session_id;  // with kOk: the value of the session cookie
  std::chrono::seconds retry_after{0};
};

class Authenticator {
 public:
  // Checks the lists: names present and unique (users among users, tokens among
  // tokens), bcrypt hashes, hex SHA-256 digests. Makes one bcrypt hash for the
  // time an unknown user's login takes.
  static Result<std::shared_ptr<Authenticator>> Create(AuthOptions options);

  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Whether any user or token is configured: without them authentication is off.
  bool Enabled() const { return !users_.empty() || !tokens_.empty(); }

  // Who sends a request. The Authorization header, when present, decides alone;
  // otherwise the session cookie. A failed Basic verification counts as a failed
  // login of the client address.
  AuthOutcome Authenticate(const RequestCredentials& request);
  // Whether Authenticate would answer `request` without a bcrypt verification.
  bool IsCheap(const RequestCredentials& request) const;

  // Checks a user's password and starts a session. Refused at once while the
  // client address is limited; a wrong name or password counts as a failure.
  LoginOutcome Login(std::string_view name, std::string_view password,
                     std::string_view client_address);
  // Ends the session of the cookie header, if any; true when one ended.
  bool Logout(std::string_view cookie_header);

  SessionStore& Sessions() { return sessions_; }
  LoginLimiter& Limiter() { return limiter_; }

 private:
  struct TokenEntry {
    Sha256Digest digest;
    std::string name;
    Role role;
  };

  explicit Authenticator(AuthOptions options);

  AuthOutcome Basic(const Credentials& c, std::string_view client_address);
  AuthOutcome BearerToken(const Credentials& c) const;
  // Verifies a password against a user's hash, or against a stand-in hash for an
  // unknown name so that both take the same time. Null when it does not match.
  const User* Verify(std::string_view name, std::string_view password) const;
  std::string CacheKey(std::string_view name, std::string_view password) const;
  const User* Cached(const std::string& key) const;
  void Remember(std::string key, const User* user);

  std::vector<User> users_;
  std::unordered_map<std::string, std::size_t> user_index_;
  std::vector<TokenEntry> tokens_;
  std::string stand_in_hash_;
  const std::string cache_salt_;
  const std::size_t basic_cache_size_;
  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, const User*> basic_cache_;
  SessionStore sessions_;
  LoginLimiter limiter_;
};

}  // namespace morla::auth
