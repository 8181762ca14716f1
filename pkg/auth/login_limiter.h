#pragma once

// Failed logins per client address: each address has a bucket of `attempts_per_minute`
// tries that refills evenly over a minute; a failed login takes one, and an address
// whose bucket is empty is refused until one has come back. Memory is bounded: the
// addresses are kept in the order of their last failure and the oldest makes room.
// IPv6 addresses are counted per /64 network, the usual share of one client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morla::auth {

inline constexpr std::int64_t kDefaultLoginAttemptsPerMinute = 10;
inline constexpr std::size_t kDefaultMaxTrackedAddresses = 65536;

struct LoginLimitOptions {
  // Failed logins an address may make in a minute; zero sets no limit.
  std::int64_t attempts_per_minute = kDefaultLoginAttemptsPerMinute;
  // Addresses remembered at most.
  std::size_t max_addresses = kDefaultMaxTrackedAddresses;
};

struct LimitVerdict {
  bool allowed = true;
  // When refused: the whole seconds until the next attempt is allowed (at least 1).
  std::chrono::seconds retry_after{0};
};

class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginLimiter(LoginLimitOptions options = {}, Clock clock = {});

  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Whether `address` (an IP address as text, without port) may try a login now.
  // Asking takes nothing from its bucket.
  LimitVerdict Check(std::string_view address);
  // Records one failed login of `address`.
  void Failed(std::string_view address);
  std::size_t TrackedAddresses() const;

 private:
  struct Entry {
    std::string key;
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  using Order = std::list<Entry>;  // most recent failure first

  std::chrono::steady_clock::time_point Now() const;
  // Refills `e` up to now; true when it is full again (the entry can go).
  bool Refill(Entry& e, std::chrono::steady_clock::time_point now) const;

  const LoginLimitOptions options_;
  const Clock clock_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_key_;
};

// The key an address is counted under: IPv4 as it is (IPv4-mapped IPv6 as IPv4),
// IPv6 as its first 64 bits, anything else as the text itself.
std::string LimitKey(std::string_view address);

}  // namespace morla::auth
