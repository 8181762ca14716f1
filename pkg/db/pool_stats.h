#pragma once

#include <cstdint>

namespace morla::db {

// A snapshot of the connection pool.
struct PoolStats {
  int open = 0;              // connections open now, idle or in use
  int idle = 0;              // open and not in use
  int peak_open = 0;         // the most that were open at one time
  std::uint64_t opened = 0;  // connections opened since start
  std::uint64_t closed =
      0;  // connections closed since start (broken, expired, over the idle limit)
};

}  // namespace morla::db
