#pragma once

// The browser's sessions, in memory: random 256-bit ids, an idle expiry, a bound on
// their number. Thread-safe; a lookup is one SHA-256 of the id and a hash-table probe
// under a lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/auth/role.h"

namespace morla::auth {

inline constexpr std::chrono::seconds kDefaultSessionIdleTimeout{12 * 3600};
inline constexpr std::size_t kDefaultMaxSessions = 10000;

struct SessionOptions {
  // A session unused this long ends; zero keeps sessions until logout or eviction.
  std::chrono::seconds idle_timeout = kDefaultSessionIdleTimeout;
  // Sessions kept at most; a new one beyond that ends the one unused longest.
  // Zero sets no bound.
  std::size_t max_sessions = kDefaultMaxSessions;
};

struct Session {
  std::string name;
  Role role = Role::kViewer;
};

class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit SessionStore(SessionOptions options = {}, Clock clock = {});

  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Starts a session and returns its id: 64 hex digits of 32 random bytes.
  std::string Create(std::string name, Role role);
  // The session of `id` when it exists and has not been idle too long; a hit counts
  // as use. An expired session found here is removed.
  std::optional<Session> Find(std::string_view id);
  // Ends a session; false when there was none.
  bool Remove(std::string_view id);
  // Ends every session of a user (for example when its password changed).
  std::size_t RemoveUser(std::string_view name);
  std::size_t Size() const;

 private:
  struct Entry {
    std::string key;  // SHA-256 of the id: the id itself is kept nowhere
    Session session;
    std::chrono::steady_clock::time_point last_used;
  };
  using Order = std::list<Entry>;  // most recently used first

  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Entry& e, std::chrono::steady_clock::time_point now) const;
  void DropExpired(std::chrono::steady_clock::time_point now);  // lock held

  const SessionOptions options_;
  const Clock clock_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_key_;
};

}  // namespace morla::auth
