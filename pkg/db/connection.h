#pragma once

// Internal: one client connection with its prepared statements.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <unordered_map>

#include "pkg/db/options.h"
#include "pkg/db/result_set.h"
#include "pkg/db/row.h"
#include "pkg/db/value.h"
#include "pkg/errors/error.h"

namespace morla::db::detail {

// What one statement did.
struct Outcome {
  Error err;
  std::int64_t rows = -1;  // rows read or changed; -1 when the statement did not run
  std::uint64_t insert_id = 0;
};

class Connection {
 public:
  // Connects over TCP and selects utf8mb4. Blocking.
  static Result<std::unique_ptr<Connection>> Open(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. With arguments or a row function it is a prepared
  // statement (kept for reuse on this connection); without, plain text.
  Outcome Run(const std::string& sql, const Args& args, const RowFunc* on_row);

  // False when the server has closed the connection or sent something while
  // it sat idle, so it must not be used again. Does not block.
  bool IdleAlive();
  // Set when a statement found the connection lost or unusable.
  bool Broken() const { return broken_; }
  const std::string& LastFault() const { return fault_; }
  std::chrono::steady_clock::time_point Opened() const { return opened_; }

 private:
  struct Prepared {
    MYSQL_STMT* stmt = nullptr;
    unsigned long param_count = 0;
    ResultSet result;
  };

  explicit Connection(MYSQL* mysql);
  Outcome RunText(const std::string& sql);
  Outcome RunPrepared(const std::string& sql, const Args& args, const RowFunc* on_row);
  Result<Prepared*> Prepare(const std::string& sql);
  void Forget(const std::string& sql);
  Error StmtError(MYSQL_STMT* stmt);
  Error ConnError();
  void NoteFailure(unsigned int code, const char* sqlstate, const char* message);

  MYSQL* mysql_;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
  std::chrono::steady_clock::time_point opened_;
  bool broken_ = false;
  std::string fault_;
};

// "Error %d (%s): %s" for errors of the server, "Error %d: %s" when there is no
// SQLSTATE (the client's own errors).
std::string MySQLErrorText(unsigned int code, const char* sqlstate, const char* message);
// That text, with the kind MySQLErrorKind gives the number and SQLSTATE.
Error MySQLError(unsigned int code, const char* sqlstate, const char* message);

}  // namespace morla::db::detail
