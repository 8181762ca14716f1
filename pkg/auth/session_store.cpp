/*
 * Keeps login sessions in memory. Create hands out a random id, Find turns it back into a session
 * and renews it, and Remove and RemoveUser end sessions. order_ holds the entries with the latest
 * used in front, and by_key_ leads from the digest of an id to its entry; both change together
 * under mu_. Because use moves an entry to the front, expiry and eviction work from the back.
 */
#include "pkg/auth/session_store.h"

#include "pkg/auth/digest.h"

namespace morla::auth {
namespace {

constexpr std::size_t kSessionIdBytes = 32;

// The key is the 32 raw digest bytes, so the store keeps no id that could be presented as a login.
std::string KeyOf(std::string_view id) {
  const Sha256Digest d = Sha256(id);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Create's ids are 64 lower-case hex digits; text of another form is turned away before any
// hashing or locking.
bool IsSessionId(std::string_view id) {
  if (id.size() != 2 * kSessionIdBytes) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

SessionStore::SessionStore(SessionOptions options, Clock clock)
    : options_(options), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SessionStore::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool SessionStore::Expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
  // A timeout of zero or less turns expiry off. A session idle for exactly the timeout has
  // expired.
  return options_.idle_timeout.count() > 0 && now - e.last_used >= options_.idle_timeout;
}

void SessionStore::DropExpired(std::chrono::steady_clock::time_point now) {
  // The back was used longest ago, so the loop can stop at the first entry still alive.
  while (!order_.empty() && Expired(order_.back(), now)) {
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::string SessionStore::Create(std::string name, Role role) {
  const std::string id = RandomHex(kSessionIdBytes);
  std::string key = KeyOf(id);
  const auto now = Now();
  std::lock_guard lock(mu_);
  // Expired sessions go first, so that a live one is pushed out only when the store is still full.
  DropExpired(now);
  if (options_.max_sessions > 0) {
    while (order_.size() >= options_.max_sessions) {
      by_key_.erase(order_.back().key);
      order_.pop_back();
    }
  }
  // key is copied into the entry here and moved into the map on the next line; the order matters.
  order_.push_front(Entry{key, Session{std::move(name), role}, now});
  by_key_[std::move(key)] = order_.begin();
  return id;
}

std::optional<Session> SessionStore::Find(std::string_view id) {
  if (!IsSessionId(id)) return std::nullopt;
  const std::string key = KeyOf(id);
  const auto now = Now();
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  if (Expired(*it->second, now)) {
    // The list node is erased while the map entry that holds its iterator still exists.
    order_.erase(it->second);
    by_key_.erase(it);
    return std::nullopt;
  }
  it->second->last_used = now;
  // splice relinks the node without copying it, so the iterator stored in by_key_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->session;
}

bool SessionStore::Remove(std::string_view id) {
  if (!IsSessionId(id)) return false;
  const std::string key = KeyOf(id);
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  order_.erase(it->second);
  by_key_.erase(it);
  return true;
}

// There is no index by name, so this walks the whole list under the lock. The map entry is erased
// first because its key is read from the node, and erase returns the next position.
std::size_t SessionStore::RemoveUser(std::string_view name) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->session.name == name) {
      by_key_.erase(it->key);
      it = order_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Expired sessions count until Create or Find drops them.
std::size_t SessionStore::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace morla::auth
