/*
 * Draws random reconnect delays below a ceiling that doubles up to a maximum.
 */
#include "cli/agent/backoff.h"

#include <algorithm>

namespace morla::agent {

Backoff::Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max, std::uint64_t seed)
    : min_(std::max(min, std::chrono::milliseconds(1))),
      max_(std::max(max, min_)),
      ceiling_(min_),
      rng_(seed) {}

std::chrono::milliseconds Backoff::Next() {
  std::int64_t high = ceiling_.count();
  // A ceiling of 50 gives 25 to 50; a ceiling of 1 gives exactly 1, so no delay is zero.
  std::uniform_int_distribution<std::int64_t> pick(high - high / 2, high);
  std::chrono::milliseconds delay(pick(rng_));
  ceiling_ = std::min(max_, ceiling_ * 2);
  return delay;
}

}  // namespace morla::agent
