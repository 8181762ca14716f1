#pragma once

// Internal: the connections of one Database. Called only from the layer's own
// threads; every call may block on the network.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/db/connection.h"
#include "pkg/db/options.h"
#include "pkg/db/pool_stats.h"

namespace morla::db::detail {

class Pool {
 public:
  explicit Pool(Options options) : options_(std::move(options)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens a connection and keeps it idle (the first one, from Open).
  void Adopt(std::unique_ptr<Connection> c);
  // Runs one statement on an idle or new connection. A connection found broken
  // is closed, never reused; the statement that found it fails.
  Outcome Run(const std::string& sql, const Args& args, const RowFunc* on_row);
  PoolStats Stats() const;

 private:
  Result<std::unique_ptr<Connection>> Take();
  void Give(std::unique_ptr<Connection> c);
  bool Expired(const Connection& c) const;
  void Closed(int count);

  const Options options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  PoolStats stats_;
};

}  // namespace morla::db::detail
