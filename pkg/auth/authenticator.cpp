/*
 * Turns an Authorization header or a session cookie into a caller with a role. Create checks the
 * configured users and tokens, and the constructor then indexes them without checking again. Basic
 * credentials go through a cache of verified pairs, then the login limiter, then bcrypt; bearer
 * tokens are compared by digest; Login shares the limiter and Verify and opens the session that
 * the cookie path later finds. Cached pointers refer to elements of users_, which must therefore
 * not change after construction. cache_mu_ guards the Basic cache alone.
 */
#include "pkg/auth/authenticator.h"

#include <unordered_set>

#include "pkg/auth/password.h"

namespace morla::auth {
namespace {

constexpr std::size_t kCacheSaltBytes = 32;

// Reads the two cost digits of a hash such as "$2b$12$...", giving 12. There is no length check,
// so the argument must have passed IsBcryptHash.
int CostOf(std::string_view bcrypt_hash) {
  return (bcrypt_hash[4] - '0') * 10 + (bcrypt_hash[5] - '0');
}

// A name that Basic authentication can carry: no colon, no control characters.
bool IsUserName(std::string_view name) {
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 names through.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Stops at the first bad entry and returns its error with a null value. Messages count entries
// from 1.
Result<std::shared_ptr<Authenticator>> Authenticator::Create(AuthOptions options) {
  Result<std::shared_ptr<Authenticator>> r;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < options.users.size(); ++i) {
    const User& u = options.users[i];
    const std::string where = "user " + std::to_string(i + 1);
    if (u.name.empty()) {
      r.err = Error(ErrorKind::kInvalidInput, where + ": the name is empty");
    } else if (!IsUserName(u.name)) {
      r.err = Error(ErrorKind::kInvalidInput,
                    where + ": a name may not hold a colon or control characters");
    } else if (!seen.insert(u.name).second) {
      r.err =
          Error(ErrorKind::kInvalidInput, where + ": the name \"" + u.name + "\" is given twice");
    } else if (!IsBcryptHash(u.password_hash)) {
      r.err = Error(ErrorKind::kInvalidInput,
                    where + " (" + u.name + "): the password hash is not a bcrypt hash");
    }
    if (r.err) return r;
  }
  // Users and tokens have separate name spaces: a token may share its name with a user, but not
  // with another token.
  seen.clear();
  for (std::size_t i = 0; i < options.tokens.size(); ++i) {
    const Token& t = options.tokens[i];
    const std::string where = "token " + std::to_string(i + 1);
    if (t.name.empty()) {
      r.err = Error(ErrorKind::kInvalidInput, where + ": the name is empty");
    } else if (!seen.insert(t.name).second) {
      r.err =
          Error(ErrorKind::kInvalidInput, where + ": the name \"" + t.name + "\" is given twice");
    } else if (!IsSha256Hex(t.sha256)) {
      r.err =
          Error(ErrorKind::kInvalidInput, where + " (" + t.name + "): sha256 is not 64 hex digits");
    }
    if (r.err) return r;
  }
  r.value.reset(new Authenticator(std::move(options)));
  return r;
}

// Moving options.users out leaves options.tokens intact for the loop below. The index stores
// positions in users_, which is complete by the time the body runs.
Authenticator::Authenticator(AuthOptions options)
    : users_(std::move(options.users)),
      cache_salt_(RandomBytes(kCacheSaltBytes)),
      basic_cache_size_(options.basic_cache_size),
      sessions_(options.sessions, options.clock),
      limiter_(options.login_limit, options.clock) {
  for (std::size_t i = 0; i < users_.size(); ++i) user_index_.emplace(users_[i].name, i);
  for (const Token& t : options.tokens) {
    TokenEntry e{};
    std::string lower = t.sha256;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < e.digest.size(); ++i) {
      // Two digits make one byte: in "0aff..." the pair at i = 1 is "ff", stored as 255. std::stoi
      // throws on a pair without hex digits, which the check in Create rules out.
      e.digest[i] = static_cast<unsigned char>(std::stoi(lower.substr(2 * i, 2), nullptr, 16));
    }
    e.name = t.name;
    e.role = t.role;
    tokens_.push_back(std::move(e));
  }
  // An unknown name is checked against a hash of the same cost as the users' own.
  if (!users_.empty()) {
    // The random password is not kept, and Verify ignores the result of checking against this
    // hash. If hashing fails, stand_in_hash_ stays empty, which Verify tests for.
    auto made = HashPassword(RandomHex(16), CostOf(users_.front().password_hash));
    if (!made.err) stand_in_hash_ = std::move(made.value);
  }
}

// A header with a Basic, Bearer or malformed value decides alone: a wrong password is refused even
// when a valid session cookie comes with it. The cookie counts only when the header is empty or
// parses as kNone.
AuthOutcome Authenticator::Authenticate(const RequestCredentials& request) {
  AuthOutcome out;
  if (!request.authorization.empty()) {
    const Credentials c = ParseAuthorization(request.authorization);
    switch (c.scheme) {
      case Credentials::Scheme::kBasic:
        return Basic(c, request.client_address);
      case Credentials::Scheme::kBearer:
        return BearerToken(c);
      case Credentials::Scheme::kInvalid:
        out.status = AuthStatus::kInvalid;
        return out;
      case Credentials::Scheme::kNone:
        break;
    }
  }
  const auto id = FindCookie(request.cookie, kSessionCookieName);
  // Without a cookie the outcome keeps its default status, so a request that offers nothing is
  // told apart from one with an unknown session id, which is kInvalid.
  if (!id) return out;
  const auto session = sessions_.Find(*id);
  if (!session) {
    out.status = AuthStatus::kInvalid;
    return out;
  }
  out.status = AuthStatus::kOk;
  out.caller = Caller{session->name, session->role, Caller::Via::kSession};
  return out;
}

// Tells whether Authenticate can answer without a bcrypt run, which only an uncached Basic pair
// needs. The answer is a hint: the entry may be evicted before Authenticate looks it up.
bool Authenticator::IsCheap(const RequestCredentials& request) const {
  if (request.authorization.empty()) return true;
  const Credentials c = ParseAuthorization(request.authorization);
  if (c.scheme != Credentials::Scheme::kBasic) return true;
  return Cached(CacheKey(c.user, c.password)) != nullptr;
}

AuthOutcome Authenticator::Basic(const Credentials& c, std::string_view client_address) {
  AuthOutcome out;
  std::string key = CacheKey(c.user, c.password);
  const User* user = Cached(key);
  if (user == nullptr) {
    // The limiter is asked only after a cache miss, so remembered pairs pass without it, and
    // before Verify, so a limited address costs no bcrypt run.
    const LimitVerdict verdict = limiter_.Check(client_address);
    if (!verdict.allowed) {
      out.status = AuthStatus::kLimited;
      out.retry_after = verdict.retry_after;
      return out;
    }
    user = Verify(c.user, c.password);
    if (user == nullptr) {
      limiter_.Failed(client_address);
      out.status = AuthStatus::kInvalid;
      return out;
    }
    // Only verified pairs are remembered; a wrong password is checked and counted anew each time.
    Remember(std::move(key), user);
  }
  out.status = AuthStatus::kOk;
  out.caller = Caller{user->name, user->role, Caller::Via::kBasic};
  return out;
}

AuthOutcome Authenticator::BearerToken(const Credentials& c) const {
  AuthOutcome out;
  out.status = AuthStatus::kInvalid;
  const Sha256Digest d = Sha256(c.token);
  const std::string_view offered(reinterpret_cast<const char*>(d.data()), d.size());
  // Every entry is compared, in constant time each, whichever matches.
  const TokenEntry* found = nullptr;
  for (const TokenEntry& t : tokens_) {
    const std::string_view known(reinterpret_cast<const char*>(t.digest.data()), t.digest.size());
    // The comparison stands left of the && so that it still runs after a match. If two tokens
    // share a digest, the first one listed wins.
    if (ConstantTimeEqual(offered, known) && found == nullptr) found = &t;
  }
  if (found != nullptr) {
    out.status = AuthStatus::kOk;
    out.caller = Caller{found->name, found->role, Caller::Via::kToken};
  }
  return out;
}

const User* Authenticator::Verify(std::string_view name, std::string_view password) const {
  auto it = user_index_.find(std::string(name));
  if (it == user_index_.end()) {
    // The result is dropped: the check runs so that an unknown name takes about as long as a known
    // one.
    if (!stand_in_hash_.empty()) VerifyPassword(password, stand_in_hash_);
    return nullptr;
  }
  const User& u = users_[it->second];
  return VerifyPassword(password, u.password_hash) ? &u : nullptr;
}

std::string Authenticator::CacheKey(std::string_view name, std::string_view password) const {
  std::string pair;
  pair.reserve(name.size() + 1 + password.size());
  // The zero byte marks where the name ends; without it "ab" with "c" and "a" with "bc" would give
  // the same key.
  pair.append(name).push_back('\0');
  pair.append(password);
  const Sha256Digest d = SaltedSha256(cache_salt_, pair);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The pointer stays usable after the lock is released and even after eviction, because it points
// into users_ and not into the cache.
const User* Authenticator::Cached(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  auto it = basic_cache_.find(key);
  return it == basic_cache_.end() ? nullptr : it->second;
}

void Authenticator::Remember(std::string key, const User* user) {
  // Needed for more than speed: with a limit of 0 the loop below would never end its condition and
  // would erase from an empty cache.
  if (basic_cache_size_ == 0) return;
  std::lock_guard lock(cache_mu_);
  while (basic_cache_.size() >= basic_cache_size_) basic_cache_.erase(basic_cache_.begin());
  // If two threads verified the same pair at once, the second emplace finds the key present and
  // changes nothing.
  basic_cache_.emplace(std::move(key), user);
}

// Skips the Basic cache, so each login that the limiter allows is verified in full. Failures count
// in the same limiter as those of Basic.
LoginOutcome Authenticator::Login(std::string_view name, std::string_view password,
                                  std::string_view client_address) {
  LoginOutcome out;
  const LimitVerdict verdict = limiter_.Check(client_address);
  if (!verdict.allowed) {
    out.status = AuthStatus::kLimited;
    out.retry_after = verdict.retry_after;
    return out;
  }
  const User* user = Verify(name, password);
  if (user == nullptr) {
    limiter_.Failed(client_address);
    out.status = AuthStatus::kInvalid;
    return out;
  }
  out.status = AuthStatus::kOk;
  out.caller = Caller{user->name, user->role, Caller::Via::kSession};
  // The session is created only after the password check and holds the name and role that
  // Authenticate later reports.
  out.session_id = sessions_.Create(user->name, user->role);
  return out;
}

bool Authenticator::Logout(std::string_view cookie_header) {
  const auto id = FindCookie(cookie_header, kSessionCookieName);
  // Without a session cookie this is false and the session store is not touched.
  return id && sessions_.Remove(*id);
}

}  // namespace morla::auth
