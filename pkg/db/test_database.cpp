/*
 * Gives each TestDatabase its own database on the test server and removes it afterwards. Create
 * opens admin_ on the configured database, uses it to create the new one, then opens db_ on that.
 * Exec and Scalar block the caller by running a coroutine through RunSync.
 */
#include "pkg/db/test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "pkg/db/run_sync.h"

namespace morla::db::testing {
namespace {

// Collects the names of unset variables, so one error can list them all. A variable set to an
// empty string counts as present.
std::string Env(const char* name, std::string* missing) {
  const char* v = std::getenv(name);
  if (!v) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
    return {};
  }
  return v;
}

boost::asio::awaitable<Error> ExecOn(Database& db, std::string sql) {
  auto r = co_await db.Exec(std::move(sql));
  co_return r.err;
}

boost::asio::awaitable<Result<std::string>> ScalarOn(Database& db, std::string sql) {
  std::string value;
  RowFunc first = [&value](const Row& row) {
    // Later rows return no error either, since an error would fail the statement.
    if (value.empty()) value = row.IsNull(0) ? "NULL" : std::string(row.Text(0));
    return Error();
  };
  Args none;
  auto r = co_await db.Query(std::move(sql), none, first);
  if (r.err) co_return Result<std::string>{{}, r.err};
  co_return Result<std::string>{value, {}};
}

}  // namespace

Result<Options> OptionsFromEnv() {
  std::string missing;
  Options o;
  o.host = Env("MORLA_TEST_MYSQL_HOST", &missing);
  std::string port = Env("MORLA_TEST_MYSQL_PORT", &missing);
  o.user = Env("MORLA_TEST_MYSQL_USER", &missing);
  o.password = Env("MORLA_TEST_MYSQL_PASSWORD", &missing);
  o.database = Env("MORLA_TEST_MYSQL_DB", &missing);
  if (!missing.empty()) {
    return {{},
            Error("the test MySQL server is not set: missing " + missing +
                  "; run eval \"$(scripts/mariadb.sh env DIR PORT)\" and export them")};
  }
  o.port = std::atoll(port.c_str());
  return {o, {}};
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(void (*tune)(Options&)) {
  auto base = OptionsFromEnv();
  if (base.err) return {nullptr, base.err};
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  auto admin = Database::Open(base.value);
  if (admin.err) return {nullptr, admin.err};
  t->admin_ = std::move(admin.value);

  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates concurrent test processes, the counter separates databases within one
  // process, and the random part helps when a process id comes round again. A name may look like
  // morla_t_4242_0_73519.
  t->name_ = "morla_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
             std::to_string(rd() % 1000000);
  if (Error err = RunSync(ExecOn(*t->admin_, "CREATE DATABASE `" + t->name_ + "`"))) {
    return {nullptr, err};
  }
  t->options_ = base.value;
  t->options_.database = t->name_;
  // Tuning comes after the new name is set and affects db_ alone; admin_ was opened with the
  // untuned options.
  if (tune) tune(t->options_);
  auto db = Database::Open(t->options_);
  if (db.err) return {nullptr, db.err};
  t->db_ = std::move(db.value);
  return {std::move(t), {}};
}

TestDatabase::~TestDatabase() {
  // db_ goes first, so the database is dropped after its own user is gone. admin_ is null when
  // Create failed to open it, and then there is nothing to drop.
  db_.reset();
  if (admin_ && !name_.empty()) RunSync(ExecOn(*admin_, "DROP DATABASE IF EXISTS `" + name_ + "`"));
}

Error TestDatabase::Exec(const std::string& sql) { return RunSync(ExecOn(*db_, sql)); }

Result<std::string> TestDatabase::Scalar(const std::string& sql) {
  return RunSync(ScalarOn(*db_, sql));
}

}  // namespace morla::db::testing
