/*
 * Gives tests a throwaway database on a MySQL server named by environment variables.
 * TestDatabase::Create reads them through MySQLFromEnv and creates a database with a name of its
 * own, which the destructor drops. Each Exec or Query opens a separate Connection, so session
 * state such as SET values, temporary tables or an open transaction does not carry over from one
 * call to the next.
 */
#include "tests/support/mysql.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>

namespace morla::test {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : nullptr;
}

// A connection to the test server, closed on scope exit.
class Connection {
 public:
  ~Connection() {
    if (mysql_) mysql_close(mysql_);
  }
  // Call once per object, since mysql_ is overwritten. The handle is kept when connecting fails:
  // mysql_error still needs it, and the destructor closes it.
  Error Open(const MySQLEnv& env, const std::string& db) {
    static std::once_flag init;
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
    mysql_ = mysql_init(nullptr);
    if (!mysql_) return Error("mysql_init failed");
    unsigned int timeout = 10;
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A null database name lets Create connect before its database exists. The flags are 0, so
    // multiple statements in one string stay disabled.
    if (!mysql_real_connect(mysql_, env.host.c_str(), env.user.c_str(), env.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(env.port),
                            nullptr, 0)) {
      return Error("connect to test MySQL " + env.host + ":" + std::to_string(env.port) + ": " +
                   mysql_error(mysql_));
    }
    return {};
  }
  Error Exec(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      return Error(std::string(mysql_error(mysql_)) + " in: " + sql);
    }
    // Drain any result so the connection stays usable.
    if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
    return {};
  }
  Result<std::vector<Row>> Query(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      return {{}, Error(std::string(mysql_error(mysql_)) + " in: " + sql)};
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) {
      // No result set and no columns means a statement such as INSERT, which gives no rows and no
      // error; with columns expected, the null is a failed fetch.
      if (mysql_field_count(mysql_) == 0) return {};
      return {{}, Error(std::string(mysql_error(mysql_)) + " in: " + sql)};
    }
    std::vector<Row> rows;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      Row out;
      out.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // A null pointer is SQL NULL and becomes nullopt, distinct from an empty string. The
        // lengths keep values with zero bytes whole.
        if (row[i]) {
          out.emplace_back(std::string(row[i], lengths[i]));
        } else {
          out.emplace_back(std::nullopt);
        }
      }
      rows.push_back(std::move(out));
    }
    mysql_free_result(res);
    return {std::move(rows), {}};
  }

 private:
  MYSQL* mysql_ = nullptr;
};

}  // namespace

Result<MySQLEnv> MySQLFromEnv() {
  MySQLEnv env;
  std::string missing;
  const auto take = [&](const char* name, std::string& out) {
    if (const char* v = Env(name)) {
      out = v;
    } else {
      // Names are collected so that one error lists them all, for example "MORLA_TEST_MYSQL_HOST,
      // MORLA_TEST_MYSQL_DB not set".
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  };
  std::string port;
  take("MORLA_TEST_MYSQL_HOST", env.host);
  take("MORLA_TEST_MYSQL_PORT", port);
  take("MORLA_TEST_MYSQL_USER", env.user);
  take("MORLA_TEST_MYSQL_PASSWORD", env.password);
  take("MORLA_TEST_MYSQL_DB", env.db);
  if (const char* v = Env("MORLA_TEST_MYSQL_SOCKET")) env.socket = v;
  if (!missing.empty()) {
    return {{},
            Error("test MySQL not configured: " + missing +
                  " not set; run the tests through scripts/test.sh, or export the output "
                  "of scripts/mariadb.sh env DIR PORT")};
  }
  env.port = std::atoi(port.c_str());
  if (env.port <= 0) return {{}, Error("MORLA_TEST_MYSQL_PORT is not a port: " + port)};
  return {env, {}};
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& prefix) {
  // The prefix goes into SQL between backquotes without escaping, so a backquote must not get
  // through.
  for (const char c : prefix) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return {nullptr, Error("database prefix may hold only letters, digits and _: " + prefix)};
    }
  }
  Result<MySQLEnv> env = MySQLFromEnv();
  if (env.err) return {nullptr, env.err};
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The pid separates test processes running at once on a host, the counter the databases within
  // one, and the random part makes a clash with a leftover unlikely. With prefix jobs and pid
  // 4321, the first could be jobs_4321_0_57.
  const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1)) + "_" +
                           std::to_string(rd() % 1000000);
  Connection conn;
  if (Error err = conn.Open(env.value, "")) return {nullptr, err};
  if (Error err = conn.Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4")) {
    return {nullptr, err};
  }
  // From here on db names the new database instead of MORLA_TEST_MYSQL_DB; Exec, Query and the
  // destructor all work on it.
  env.value.db = name;
  return {std::unique_ptr<TestDatabase>(new TestDatabase(env.value)), {}};
}

TestDatabase::~TestDatabase() {
  Connection conn;
  // Errors are dropped, since a destructor cannot return them; if the server is unreachable the
  // database stays. IF EXISTS covers a test that dropped it itself.
  if (!conn.Open(env_, "")) conn.Exec("DROP DATABASE IF EXISTS `" + env_.db + "`");
}

Error TestDatabase::Exec(const std::string& sql) const {
  Connection conn;
  if (Error err = conn.Open(env_, env_.db)) return err;
  return conn.Exec(sql);
}

Result<std::vector<Row>> TestDatabase::Query(const std::string& sql) const {
  Connection conn;
  if (Error err = conn.Open(env_, env_.db)) return {{}, err};
  return conn.Query(sql);
}

}  // namespace morla::test
