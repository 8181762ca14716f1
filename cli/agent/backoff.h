#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace morla::agent {

// Delays between reconnect attempts: the ceiling doubles after every failed
// attempt, from `min` up to `max`, and each delay is drawn at random from the
// upper half of the ceiling, so that agents that lost the same server do not
// all come back in the same instant.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max, std::uint64_t seed);

  std::chrono::milliseconds Next();
  // After a connection that held: start again from the shortest delay.
  void Reset() { ceiling_ = min_; }
  std::chrono::milliseconds Ceiling() const { return ceiling_; }

 private:
  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds ceiling_;
  std::mt19937_64 rng_;
};

}  // namespace morla::agent
