/*
 * Runs SQL statements over one MySQL connection and returns row counts, insert ids and errors.
 * After Open has set the options and connected, Run sends a statement with no arguments and no row
 * callback as plain text, and any other through a prepared statement that is cached by its SQL
 * text. Result buffers belong to the cached statement and are reused when it runs again. Library
 * errors raised while a statement runs go through ConnError or StmtError, which mark the
 * connection as broken when it cannot serve another statement.
 */
#include "pkg/db/connection.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/db/errors.h"

namespace morla::db::detail {
namespace {

// Prepared statements kept per connection; the store uses a handful of texts.
constexpr std::size_t kMaxPrepared = 256;
// Starting size of a text column's buffer. RunPrepared enlarges it when a longer value arrives.
constexpr unsigned long kFirstTextCapacity = 256;
// Server error on which RunPrepared drops its cached statement and prepares it once more.
constexpr unsigned int kNeedReprepare = 1615;

// mysql_library_init must not run in several threads at once, and mysql_init would otherwise call
// it implicitly. call_once makes concurrent first calls of Open wait for a single initialisation.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The client library numbers its own errors in these ranges, apart from the server's: 2013
// (connection lost during a query) is one, 1062 (duplicate key) is not.
bool IsClientError(unsigned int code) {
  return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
}

// Errors after which the connection cannot serve another statement: the client's
// own, and the server's of the connection-exception class (SQLSTATE 08...), such as
// a packet beyond max_allowed_packet (1153), after which the server hangs up.
bool LosesConnection(unsigned int code, const char* sqlstate) {
  return IsClientError(code) || code == 1053 /* server shutdown */ ||
         code == 1152 /* aborted connection */ || code == 1927 /* connection killed */ ||
         code == 4031 /* idle too long */ || (sqlstate && sqlstate[0] == '0' && sqlstate[1] == '8');
}

// The value is sent as local wall-clock time, without a zone. The memset also clears the fields
// not set here, such as the sign.
void SetTime(MYSQL_TIME& t, Time value) {
  CivilTime c = ToLocal(value);
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned int>(c.year);
  t.month = static_cast<unsigned int>(c.month);
  t.day = static_cast<unsigned int>(c.day);
  t.hour = static_cast<unsigned int>(c.hour);
  t.minute = static_cast<unsigned int>(c.minute);
  t.second = static_cast<unsigned int>(c.second);
  t.second_part = static_cast<unsigned long>(c.microsecond);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// Storage for bound parameters that must live until the statement has run.
struct ParamStore {
  std::int64_t i = 0;
  double d = 0;
  char b = 0;
  MYSQL_TIME t{};
  unsigned long length = 0;
};

// The bind holds pointers into store and, for a string, into v itself. Both must stay alive and in
// place until the statement has been executed.
void BindParam(MYSQL_BIND& bind, ParamStore& store, const Value& v) {
  std::memset(&bind, 0, sizeof bind);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, bool>) {
          store.b = x ? 1 : 0;
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = &store.b;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          store.i = x;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &store.i;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The bits are kept and is_unsigned tells the server how to read them:
          // 18446744073709551615 is stored as -1 and still arrives as the large number.
          store.i = static_cast<std::int64_t>(x);
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &store.i;
          bind.is_unsigned = 1;
        } else if constexpr (std::is_same_v<T, double>) {
          store.d = x;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &store.d;
        } else if constexpr (std::is_same_v<T, std::string>) {
          store.length = static_cast<unsigned long>(x.size());
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(x.data());
          bind.buffer_length = store.length;
          bind.length = &store.length;
        } else {
          // Takes whatever alternative is left, which has to be a Time. A type newly added to
          // Value needs its own branch above.
          SetTime(store.t, x);
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &store.t;
          bind.buffer_length = sizeof store.t;
        }
      },
      v);
}

// Reduces the column types to four kinds of buffer. Integers of every width are fetched as 64
// bits, and types not listed, decimals among them, are fetched as text.
void BindColumn(MYSQL_BIND& bind, Column& col, const MYSQL_FIELD& field) {
  std::memset(&bind, 0, sizeof bind);
  col.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      col.kind = Column::Kind::kInt;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &col.i;
      bind.is_unsigned = col.is_unsigned ? 1 : 0;
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      col.kind = Column::Kind::kDouble;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &col.d;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      col.kind = Column::Kind::kTime;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &col.t;
      bind.buffer_length = sizeof col.t;
      break;
    default:
      col.kind = Column::Kind::kText;
      // A buffer that grew in an earlier run keeps its size, so long values need not be fetched
      // twice again.
      if (col.text.empty()) col.text.resize(kFirstTextCapacity);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = col.text.data();
      bind.buffer_length = static_cast<unsigned long>(col.text.size());
      break;
  }
  // The fetch stores the value's full length here even when the buffer was too small. RunPrepared
  // needs it to enlarge the buffer, and only the first col.length bytes of the text belong to the
  // value.
  bind.length = &col.length;
  bind.is_null = &col.is_null;
  bind.error = &col.error;
}

}  // namespace

// A server error shows its SQLSTATE, as in "Error 1062 (23000): Duplicate entry ...". Client
// errors leave it out, as in "Error 2013: ...".
std::string MySQLErrorText(unsigned int code, const char* sqlstate, const char* message) {
  std::string state = sqlstate ? sqlstate : "";
  std::string text = "Error " + std::to_string(code);
  if (!IsClientError(code) && !state.empty() && state != "00000") text += " (" + state + ")";
  text += ": ";
  text += message ? message : "";
  return text;
}

Error MySQLError(unsigned int code, const char* sqlstate, const char* message) {
  return Error(MySQLErrorKind(code, sqlstate ? sqlstate : ""),
               MySQLErrorText(code, sqlstate, message));
}

Connection::Connection(MYSQL* mysql) : mysql_(mysql), opened_(std::chrono::steady_clock::now()) {}

// Takes over the handle given to the constructor. The statements are closed first, while the
// connection they belong to still exists.
Connection::~Connection() {
  for (auto& [sql, p] : prepared_) mysql_stmt_close(p->stmt);
  mysql_close(mysql_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Options& options) {
  InitLibrary();
  // An empty host is this machine; the client library would otherwise take an
  // empty or "localhost" host as a request for its local socket.
  std::string host = options.host.empty() ? "127.0.0.1" : options.host;
  // The library would take port 0 as its default port, and the cast below would turn a negative
  // one into a large number, so both are refused before connecting.
  if (options.port < 1 || options.port > 65535) {
    return {nullptr, Error(ErrorKind::kUnavailable,
                           "Error 2002: Can't connect to server on '" + host + "' (port " +
                               std::to_string(options.port) + " is not a valid TCP port)")};
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    return {nullptr, Error(ErrorKind::kInternal, "Error 2008: MySQL client ran out of memory")};
  }
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int no_local_infile = 0;
  // Keeps the server from asking this client to send it local files through LOAD DATA LOCAL.
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  my_bool no_reconnect = 0;
  // A silent reconnect would start a new session in which the cached prepared statements no longer
  // exist.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no_reconnect);
  // A server that stops answering must not hold a worker (and the request
  // waiting on it) for ever.
  auto limit = [m](mysql_option option, std::chrono::seconds s) {
    // Zero or less sets no option, so the library's own default applies. Larger values are capped
    // at 1 << 30 seconds, which fits the unsigned int the option expects.
    if (s.count() <= 0) return;
    unsigned int secs = static_cast<unsigned int>(std::min<std::int64_t>(s.count(), 1 << 30));
    mysql_options(m, option, &secs);
  };
  limit(MYSQL_OPT_CONNECT_TIMEOUT, options.connect_timeout);
  limit(MYSQL_OPT_READ_TIMEOUT, options.read_timeout);
  limit(MYSQL_OPT_WRITE_TIMEOUT, options.write_timeout);
  // Found rows, not changed rows: an UPDATE reports the rows its WHERE matched.
  if (!mysql_real_connect(m, host.c_str(), options.user.c_str(), options.password.c_str(),
                          options.database.empty() ? nullptr : options.database.c_str(),
                          static_cast<unsigned int>(options.port), nullptr, CLIENT_FOUND_ROWS)) {
    // The message belongs to the handle, so it has to be copied before mysql_close frees it.
    Error err = MySQLError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return {nullptr, err};
  }
  return {std::unique_ptr<Connection>(new Connection(m)), {}};
}

// Between statements the server has nothing to send, so a socket with nothing to read counts as
// alive. Readable means closed or out of step. The poll does not wait, and false comes with a
// reason in fault_.
bool Connection::IdleAlive() {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) {
    fault_ = "connection has no socket";
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r < 0) {
    fault_ = std::string("poll: ") + std::strerror(errno);
    return false;
  }
  char c;
  // Peeks without consuming: 0 bytes means that the server closed the connection. Data is just as
  // bad, since the next statement would take it for its own reply.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  fault_ = n == 0 ? "EOF" : "unexpected read from the server";
  return false;
}

void Connection::NoteFailure(unsigned int code, const char* sqlstate, const char* message) {
  // An ordinary failure, such as a duplicate key, returns here and leaves the connection usable.
  if (!LosesConnection(code, sqlstate)) return;
  broken_ = true;
  fault_ = message ? message : "";
}

Error Connection::ConnError() {
  unsigned int code = mysql_errno(mysql_);
  NoteFailure(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
  return MySQLError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::StmtError(MYSQL_STMT* stmt) {
  unsigned int code = mysql_stmt_errno(stmt);
  // An error packet that arrives among the rows (a statement interrupted while it
  // sends them) is kept on the connection, not on the statement.
  if (code == 0 && mysql_errno(mysql_) != 0) return ConnError();
  NoteFailure(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  return MySQLError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Outcome Connection::Run(const std::string& sql, const Args& args, const RowFunc* on_row) {
  // RunText only counts rows, so a query whose rows are wanted is prepared even when it has no
  // arguments.
  if (args.empty() && !on_row) return RunText(sql);
  return RunPrepared(sql, args, on_row);
}

Outcome Connection::RunText(const std::string& sql) {
  Outcome out;
  if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    out.err = ConnError();
    return out;
  }
  // The rows have to be taken and freed even though only their number is used, or the next command
  // would fail as out of sync. A null result is ambiguous: a nonzero field count means that
  // reading the rows failed, zero that the statement returns none.
  if (MYSQL_RES* res = mysql_store_result(mysql_)) {
    out.rows = static_cast<std::int64_t>(mysql_num_rows(res));
    mysql_free_result(res);
  } else if (mysql_field_count(mysql_) != 0) {
    out.err = ConnError();
  } else {
    out.rows = static_cast<std::int64_t>(mysql_affected_rows(mysql_));
    out.insert_id = mysql_insert_id(mysql_);
  }
  return out;
}

Result<Connection::Prepared*> Connection::Prepare(const std::string& sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return {it->second.get(), {}};
  if (prepared_.size() >= kMaxPrepared) {
    // A full cache is emptied at once, which frees every Prepared. A pointer returned earlier is
    // therefore good only until the next call of Prepare or Forget.
    for (auto& [text, p] : prepared_) mysql_stmt_close(p->stmt);
    prepared_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return {nullptr, ConnError()};
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    Error err = StmtError(stmt);
    mysql_stmt_close(stmt);
    return {nullptr, err};
  }
  auto p = std::make_unique<Prepared>();
  p->stmt = stmt;
  p->param_count = mysql_stmt_param_count(stmt);
  Prepared* raw = p.get();
  prepared_.emplace(sql, std::move(p));
  return {raw, {}};
}

void Connection::Forget(const std::string& sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    mysql_stmt_close(it->second->stmt);
    prepared_.erase(it);
  }
}

Outcome Connection::RunPrepared(const std::string& sql, const Args& args, const RowFunc* on_row) {
  Outcome out;
  Prepared* p = nullptr;
  for (int attempt = 0;; ++attempt) {
    auto prepared = Prepare(sql);
    if (prepared.err) {
      out.err = prepared.err;
      return out;
    }
    p = prepared.value;
    // mysql_stmt_bind_param reads as many binds as the statement has parameters, so a shorter
    // array would be read past its end.
    if (args.size() != p->param_count) {
      out.err = Error(ErrorKind::kInternal, "sql: expected " + std::to_string(p->param_count) +
                                                " arguments, got " + std::to_string(args.size()));
      return out;
    }
    std::vector<MYSQL_BIND> binds(args.size());
    // Sized in full before binding, since the binds point into these elements and growth would
    // move them. Both vectors live through the execute below.
    std::vector<ParamStore> stores(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) BindParam(binds[i], stores[i], args[i]);
    if (!args.empty() && mysql_stmt_bind_param(p->stmt, binds.data()) != 0) {
      out.err = StmtError(p->stmt);
      return out;
    }
    if (mysql_stmt_execute(p->stmt) == 0) break;
    // The server asks for a fresh prepare after the table changed under it.
    if (mysql_stmt_errno(p->stmt) == kNeedReprepare && attempt == 0) {
      Forget(sql);
      continue;
    }
    out.err = StmtError(p->stmt);
    return out;
  }

  MYSQL_STMT* stmt = p->stmt;
  unsigned int fields = mysql_stmt_field_count(stmt);
  if (fields == 0) {
    out.rows = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
    out.insert_id = mysql_stmt_insert_id(stmt);
    return out;
  }

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    out.err = StmtError(stmt);
    return out;
  }
  MYSQL_FIELD* field = mysql_fetch_fields(meta);
  ResultSet& rs = p->result;
  // All columns must exist before the first is bound, because the binds keep the addresses of
  // their members. The metadata is freed only after the loop, as field points into it.
  rs.columns.resize(fields);
  rs.binds.resize(fields);
  for (unsigned int i = 0; i < fields; ++i) BindColumn(rs.binds[i], rs.columns[i], field[i]);
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, rs.binds.data()) != 0) {
    out.err = StmtError(stmt);
    mysql_stmt_free_result(stmt);
    return out;
  }

  std::int64_t rows = 0;
  // Rows are read from the server one by one, not stored first, so on_row must not run another
  // statement on this connection.
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      out.err = StmtError(stmt);
      break;
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      bool rebind = false;
      for (unsigned int i = 0; i < fields && !out.err; ++i) {
        Column& col = rs.columns[i];
        if (col.kind != Column::Kind::kText || col.is_null || col.length <= col.text.size()) {
          continue;
        }
        // A value of 1000 bytes in a buffer of 256 makes the buffer grow to 1000, and the column
        // is then fetched again from offset 0.
        col.text.resize(col.length);
        rs.binds[i].buffer = col.text.data();
        rs.binds[i].buffer_length = col.length;
        if (mysql_stmt_fetch_column(stmt, &rs.binds[i], i, 0) != 0) out.err = StmtError(stmt);
        rebind = true;
      }
      if (out.err) break;
      // The library works on its own copy of the binds, which still points at the buffers from
      // before the resize. Without this call the next row would be written to freed memory.
      if (rebind && mysql_stmt_bind_result(stmt, rs.binds.data()) != 0) {
        out.err = StmtError(stmt);
        break;
      }
    }
    ++rows;
    if (on_row) {
      // The next fetch overwrites the buffers in rs. An error from the callback ends the reading,
      // and the row it was given is already counted: failing on the third row gives rows = 3.
      Error e = (*on_row)(Row(rs));
      if (e) {
        out.err = std::move(e);
        break;
      }
    }
  }
  out.rows = rows;
  // Drops whatever rows were not read, so that the connection is ready again.
  mysql_stmt_free_result(stmt);
  return out;
}

}  // namespace morla::db::detail
