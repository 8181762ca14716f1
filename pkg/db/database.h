#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/db/errors.h"
#include "pkg/db/options.h"
#include "pkg/db/pool_stats.h"
#include "pkg/db/row.h"
#include "pkg/db/value.h"
#include "pkg/errors/error.h"

namespace morla::db {

struct ExecResult {
  std::uint64_t rows_affected = 0;  // rows matched by an UPDATE, written by INSERT/DELETE
  std::uint64_t last_insert_id = 0;
};

// A MySQL database reached through a pool of client connections.
//
// Statements are awaited by the calling coroutine and run on the pool's own
// threads, one connection per thread at a time, so the caller's thread never
// waits on the network; when all threads are busy further statements queue
// without holding a thread. Every value travels as a bound parameter.
//
// Failed statements (also a First that finds no row) and slow ones are written
// to the console log with the caller's source position. A connection that
// breaks fails only the statement running on it; the next statement gets a
// fresh connection. Safe for use by any number of coroutines at once.
class Database {
 public:
  // Connects once and asks for the server version, so that an unreachable
  // server, a refused login or a missing database fail here. Blocking.
  static Result<std::unique_ptr<Database>> Open(const Options& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The server's version text, as "SELECT VERSION()" gave it at open.
  const std::string& ServerVersion() const;
  const Options& GetOptions() const;
  PoolStats Stats() const;

  // A statement without a result set. With no arguments it is sent as plain
  // text (for DDL); otherwise it is prepared and its arguments are bound.
  boost::asio::awaitable<Result<ExecResult>> Exec(
      std::string sql, Args args = {},
      std::source_location where = std::source_location::current());

  // A query; on_row sees each row in turn on the layer's thread. Returns the
  // number of rows read.
  boost::asio::awaitable<Result<std::int64_t>> Query(
      std::string sql, Args args, RowFunc on_row,
      std::source_location where = std::source_location::current());

  // A query that must find a row: the error is kRecordNotFound when it finds
  // none. on_row sees the rows it finds (write LIMIT 1 for a single one).
  boost::asio::awaitable<Error> First(std::string sql, Args args, RowFunc on_row,
                                      std::source_location where = std::source_location::current());

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morla::db
