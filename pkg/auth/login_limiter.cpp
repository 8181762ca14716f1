/*
 * Limits failed logins with a token bucket per client key. A login handler asks Check first and
 * calls Failed after a wrong password; Check creates no entries, so an address without one has a
 * full bucket. Entries live in the list order_, newest failure first, and by_key_ maps each key to
 * its list node. Both are changed together under mu_, since a map iterator to an erased node would
 * dangle.
 */
#include "pkg/auth/login_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morla::auth {

// The prefixes "4:", "6:" and "t:" keep the three kinds of key apart. Binary bytes rather than
// text follow the first two, so different spellings of one address give one key.
std::string LimitKey(std::string_view address) {
  std::string text(address);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (const std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return std::string("4:") + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
      return std::string("4:") + std::string(reinterpret_cast<const char*>(v6.s6_addr + 12), 4);
    }
    return std::string("6:") + std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
  }
  // The fallback uses the argument as given, with brackets and zone still in it.
  return "t:" + std::string(address);
}

LoginLimiter::LoginLimiter(LoginLimitOptions options, Clock clock)
    : options_(options), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LoginLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// With 10 attempts a minute, 6 seconds bring back 6 * 10 / 60 = 1 token, capped at 10. Callers
// hold mu_ but read the clock before taking it, so now may lie before e.updated; the entry is then
// left as it is.
bool LoginLimiter::Refill(Entry& e, std::chrono::steady_clock::time_point now) const {
  const double capacity = static_cast<double>(options_.attempts_per_minute);
  const double elapsed = std::chrono::duration<double>(now - e.updated).count();
  if (elapsed > 0) {
    e.tokens = std::min(capacity, e.tokens + elapsed * capacity / 60.0);
    e.updated = now;
  }
  return e.tokens >= capacity;
}

LimitVerdict LoginLimiter::Check(std::string_view address) {
  LimitVerdict v;
  if (options_.attempts_per_minute <= 0) return v;
  const std::string key = LimitKey(address);
  const auto now = Now();
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return v;
  Entry& e = *it->second;
  // A full bucket says the same as no entry, so it is dropped. The list node goes first because
  // its iterator is read from the map entry.
  if (Refill(e, now)) {
    order_.erase(it->second);
    by_key_.erase(it);
    return v;
  }
  if (e.tokens >= 1.0) return v;
  v.allowed = false;
  const double per_token = 60.0 / static_cast<double>(options_.attempts_per_minute);
  // With 0.25 tokens at 10 a minute, 0.75 * 6 = 4.5 seconds are missing, which rounds up to 5 so
  // that a client waiting that long finds a whole token.
  const double wait = (1.0 - e.tokens) * per_token;
  v.retry_after = std::chrono::seconds(std::max<std::int64_t>(1, std::llround(std::ceil(wait))));
  return v;
}

void LoginLimiter::Failed(std::string_view address) {
  if (options_.attempts_per_minute <= 0) return;
  std::string key = LimitKey(address);
  const auto now = Now();
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    Entry& e = *it->second;
    Refill(e, now);
    // Logins that passed Check at the same time may all fail; the floor at zero keeps them from
    // adding up to a longer wait.
    e.tokens = std::max(0.0, e.tokens - 1.0);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  // The back of the list holds the oldest failure. Its map entry is erased first, while the key in
  // the node still exists. A max_addresses of zero sets no bound.
  while (options_.max_addresses > 0 && order_.size() >= options_.max_addresses) {
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
  const double capacity = static_cast<double>(options_.attempts_per_minute);
  // The node takes a copy of key, because the next statement moves the original into the map.
  order_.push_front(Entry{key, capacity - 1.0, now});
  by_key_[std::move(key)] = order_.begin();
}

std::size_t LoginLimiter::TrackedAddresses() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace morla::auth
