/*
 * Runs the connection pool against a real MySQL server and checks round trips of values and times,
 * error texts, log entries, pool limits, replacement of lost connections and failed opens. Apart
 * from OpenFailures, the tests get their database from the fixture's Make, whose tuning function
 * sends the pool's two logs to captures the test can read back. Small coroutines wrap Exec, Query
 * and First, and RunSync turns them into plain results on the test's thread. SetUp must have
 * published the captures before a tuning function runs. Tests that cut a connection work from a
 * second Database, so that the KILL does not hit its own connection.
 */
#include "pkg/db/database.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/db/log_capture.h"
#include "pkg/db/run_sync.h"
#include "pkg/db/test_database.h"

namespace morla::db {
namespace {

using testing::LogCapture;

namespace asio = boost::asio;
using namespace std::chrono;
using testing::TestDatabase;

// Tuning functions are passed as plain function pointers, which cannot capture, so they reach the
// captures through these two. They point into the running fixture and are valid only as long as it
// lives; SetUp sets them anew for the next test.
LogCapture* log_capture = nullptr;
LogCapture* fault_capture = nullptr;

// The default tuning. The other tunings call it first, so log checks work whichever pool shape a
// test picks.
void CaptureLogs(Options& o) {
  o.log_fd = log_capture->fd();
  o.fault_fd = fault_capture->fd();
}

// The idle limit is one below the open limit: with three connections in use, the last one given
// back finds two idle already and has to be closed.
void SmallPool(Options& o) {
  CaptureLogs(o);
  o.max_open = 3;
  o.max_idle = 2;
}

// With a single worker and a single connection, the next statement would have to meet the
// connection just used unless the pool dropped it.
void OneConnection(Options& o) {
  CaptureLogs(o);
  o.max_open = 1;
  o.max_idle = 1;
  o.workers = 1;
}

// Two seconds are long enough for two quick statements to share a connection and short enough for
// a test to sleep past.
void ShortLifetime(Options& o) {
  CaptureLogs(o);
  o.max_lifetime = seconds(2);
}

// Owns the two captures. A test keeps its database in a local variable, which is destroyed at the
// end of the test body, so the pool goes away before the log descriptors it writes to.
class DatabaseTest : public ::testing::Test {
 protected:
  // Runs ahead of the test body, and so ahead of Make: CaptureLogs dereferences both pointers
  // without a null check.
  void SetUp() override {
    log_capture = &log_;
    fault_capture = &fault_;
  }
  std::unique_ptr<TestDatabase> Make(void (*tune)(Options&) = CaptureLogs) {
    auto t = TestDatabase::Create(tune);
    // Thrown, the test stops here and reports it, instead of using no database.
    if (t.err) throw std::runtime_error(t.err.Text());
    // Ownership passes to the test, which decides how long the pool lives.
    return std::move(t.value);
  }

  // Statement entries arrive here: failures, lookups without a row, and slow statements.
  // Connection faults go to fault_ instead, which lets a test tell the two apart.
  LogCapture log_;
  LogCapture fault_;
};

// The text and arguments are taken by value, so they live in the coroutine's frame and a caller
// may pass temporaries. The database is a reference and must outlive the coroutine. The default
// source position is taken at the call to Exec, so log entries name this file.
asio::awaitable<Result<ExecResult>> ExecArgs(Database& db, std::string sql, Args args) {
  co_return co_await db.Exec(std::move(sql), std::move(args));
}

// Reads all rows as texts of their columns ("NULL" for NULL), through the
// typed accessors chosen by `kinds` ('s' text, 'i' int, 'u' uint, 't' time as
// microseconds since the epoch, 'd' double).
asio::awaitable<Result<std::vector<std::vector<std::string>>>> Rows(Database& db, std::string sql,
                                                                    Args args, std::string kinds) {
  // The callback below fills this by reference from the layer's thread. That needs no lock: the
  // coroutine stays suspended in Query while rows arrive and reads the vector only after it
  // resumes.
  std::vector<std::vector<std::string>> rows;
  RowFunc read = [&rows, &kinds](const Row& row) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < row.Size(); ++i) {
      // Tested before a kind is picked, so a NULL column gives the same text whatever its letter.
      if (row.IsNull(i)) {
        out.push_back("NULL");
        continue;
      }
      // One letter per column: a value beyond the end of the letters makes at() throw, and an
      // unknown letter adds nothing, which leaves the row one text short.
      switch (kinds.at(i)) {
        case 's':
          out.emplace_back(row.Text(i));
          break;
        case 'i':
          out.push_back(std::to_string(row.Int(i)));
          break;
        case 'u':
          out.push_back(std::to_string(row.Uint(i)));
          break;
        case 'd':
          // std::to_string writes six decimals, so 0.25 becomes "0.250000"; expected texts must
          // have that form.
          out.push_back(std::to_string(row.Double(i)));
          break;
        case 't':
          out.push_back(std::to_string(
              duration_cast<microseconds>(row.TimeAt(i).time_since_epoch()).count()));
          break;
      }
    }
    rows.push_back(std::move(out));
    return Error();
  };
  auto r = co_await db.Query(std::move(sql), std::move(args), read);
  // Rows read before the failure are dropped, so a caller sees either the full result or an error
  // with no rows.
  if (r.err) co_return Result<std::vector<std::vector<std::string>>>{{}, r.err};
  co_return Result<std::vector<std::vector<std::string>>>{rows, {}};
}

// The callback accepts whatever row comes; a missing row is reported by First itself, not by this
// code.
asio::awaitable<Error> FirstId(Database& db, std::uint64_t id) {
  RowFunc ignore = [](const Row&) { return Error(); };
  Args args{Value(id)};
  co_return co_await db.First("SELECT id FROM t WHERE id = ? LIMIT 1", args, ignore);
}

// Gives the same text as kind 't' in Rows, so a time can be compared directly with a column read
// back.
std::string Micros(Time t) {
  return std::to_string(duration_cast<microseconds>(t.time_since_epoch()).count());
}

TEST_F(DatabaseTest, OpensAndReportsTheServerVersion) {
  auto t = Make();
  EXPECT_FALSE(t->DB().ServerVersion().empty());
  auto charset = t->Scalar("SELECT @@character_set_connection");
  ASSERT_FALSE(charset.err) << charset.err.Text();
  // The four-byte emoji in the round-trip test needs this character set on the connection; MySQL's
  // older three-byte utf8 cannot hold it.
  EXPECT_EQ(charset.value, "utf8mb4");
  // Always TCP: the server sees the client's address, not "localhost".
  auto user = t->Scalar("SELECT USER()");
  ASSERT_FALSE(user.err);
  EXPECT_EQ(user.value, t->GetOptions().user + "@127.0.0.1");
}

// Inserts the extremes of each type, then reads them back through typed accessors, and once more
// as text formatted by the server.
TEST_F(DatabaseTest, ValuesRoundTripAsBoundParameters) {
  auto t = Make();
  ASSERT_FALSE(
      t->Exec("CREATE TABLE v (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
              "s longtext, i bigint, u bigint unsigned, d double, b bool, "
              "at datetime(3) NULL)"));
  std::string big(300000, 'x');
  // A quote at the start and a question mark in the middle would end the literal or count as a
  // placeholder if the value were pasted into the statement.
  big[0] = '\'';
  big[150000] = '?';
  std::string odd = "quote ' backslash \\ emoji \xF0\x9F\x98\x80 nul";
  // Appended separately, because a NUL inside the literal would end the string at that point when
  // it is built from a C string.
  odd.push_back('\0');
  // 789000 microseconds are exactly 789 ms, which datetime(3) holds without rounding, so the time
  // can be compared for equality.
  Time at = FromLocal(CivilTime{2026, 6, 1, 12, 34, 56, 789000});
  // The rows hold the limits, ordinary values and NULLs. The smallest int64 is written as
  // -9223372036854775807 - 1 since 9223372036854775808 does not fit a signed 64-bit literal. The
  // largest uint64 would come back wrong if it passed through a signed type anywhere.
  struct Case {
    Value s, i, u, d, b, at;
  } cases[] = {
      {Value(odd), Value(std::int64_t{-9223372036854775807 - 1}),
       Value(std::uint64_t{18446744073709551615u}), Value(0.25), Value(true), Value(at)},
      {Value(big), Value(std::int64_t{42}), Value(std::uint64_t{0}), Value(-1.5), Value(false),
       Value(Time{})},
      {Value(nullptr), Value(nullptr), Value(nullptr), Value(nullptr), Value(nullptr),
       Value(nullptr)},
  };
  for (const auto& c : cases) {
    Args args{c.s, c.i, c.u, c.d, c.b, c.at};
    auto r = RunSync(
        ExecArgs(t->DB(), "INSERT INTO v (s, i, u, d, b, at) VALUES (?, ?, ?, ?, ?, ?)", args));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.rows_affected, 1u);
    EXPECT_GT(r.value.last_insert_id, 0u);
  }
  // Ordering by the auto-increment id returns the rows in insertion order, matching the case
  // indexes. The fifth letter is 'i' because a MySQL bool column is a small integer.
  auto rows = RunSync(Rows(t->DB(), "SELECT s, i, u, d, b, at FROM v ORDER BY id", {}, "siudit"));
  ASSERT_FALSE(rows.err) << rows.err.Text();
  ASSERT_EQ(rows.value.size(), 3u);
  EXPECT_EQ(rows.value[0],
            (std::vector<std::string>{odd, "-9223372036854775808", "18446744073709551615",
                                      "0.250000", "1", Micros(at)}));
  // The final "0" is Time{}: the epoch itself must come back as a moment and not turn into NULL.
  EXPECT_EQ(rows.value[1], (std::vector<std::string>{big, "42", "0", "-1.500000", "0", "0"}));
  EXPECT_EQ(rows.value[2], std::vector<std::string>(6, "NULL"));
  // The stored wall clock is local time.
  auto text =
      t->Scalar("SELECT DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') FROM v ORDER BY id LIMIT 1");
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, "2026-06-01 12:34:56.789000");
}

// Stores UTC instants as local wall clock and reads them back in a zone whose offset changes
// during the year. The instants lie on both sides of the offset changes.
TEST_F(DatabaseTest, TimesRoundTripInAZoneWithDaylightSaving) {
  const char* old = std::getenv("TZ");
  // Copied at once, since a later setenv may change the storage getenv points to. Afterwards the
  // pointer serves only to tell whether TZ was set at all.
  std::string saved = old ? old : "";
  // The zone has to be in place before any time is converted. The order is the same here and at
  // the end: change TZ, let the C library reread it with tzset, then call LocalZoneChanged.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  LocalZoneChanged();
  {
    // The inner block closes this database before the zone is put back, so the pool does not see
    // the zone change while in use.
    auto t = Make();
    ASSERT_FALSE(t->Exec("CREATE TABLE tt (id int AUTO_INCREMENT PRIMARY KEY, at datetime(3))"));
    std::vector<Time> times;
    // Berlin is one hour ahead of UTC in winter and two in summer, so 09:00 UTC is stored as 10:00
    // here and as 11:00 for the July time. The 1 ms and 999 ms parts show that milliseconds
    // survive at both ends of their range.
    Time winter = sys_days(year(2026) / 1 / 10) + hours(9) + milliseconds(1);
    Time summer = sys_days(year(2026) / 7 / 10) + hours(9) + milliseconds(999);
    // 00:59:59 UTC is 01:59:59 in Berlin, the last second before the clocks jump from 02:00 to
    // 03:00.
    Time before_jump = sys_days(year(2026) / 3 / 29) + minutes(59) + seconds(59);
    // The clocks go back at 01:00 UTC, so 02:00 UTC is 03:00 in Berlin, just past the repeated
    // hour. Inside that hour one wall time stands for two instants, and a stored wall clock could
    // not tell them apart.
    Time after_back = sys_days(year(2026) / 10 / 25) + hours(2) + milliseconds(500);
    times = {winter, summer, before_jump, after_back};
    for (Time at : times) {
      Args args{Value(at)};
      ASSERT_FALSE(RunSync(ExecArgs(t->DB(), "INSERT INTO tt (at) VALUES (?)", args)).err);
    }
    auto rows = RunSync(Rows(t->DB(), "SELECT at FROM tt ORDER BY id", {}, "t"));
    ASSERT_FALSE(rows.err) << rows.err.Text();
    ASSERT_EQ(rows.value.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(rows.value[i][0], Micros(times[i]));
    // Formatted by the server, so equal and opposite conversion errors on writing and reading
    // cannot cancel out unseen.
    auto walls = RunSync(
        Rows(t->DB(), "SELECT DATE_FORMAT(at, '%m-%d %H:%i') FROM tt ORDER BY id", {}, "s"));
    ASSERT_FALSE(walls.err);
    EXPECT_EQ(walls.value[0][0], "01-10 10:00");
    EXPECT_EQ(walls.value[1][0], "07-10 11:00");
    EXPECT_EQ(walls.value[2][0], "03-29 01:59");
    EXPECT_EQ(walls.value[3][0], "10-25 03:00");
  }
  // TZ belongs to the whole process, so later tests would inherit Berlin time. An unset variable
  // and an empty one are different settings, which is why the pointer decides and not the saved
  // text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  LocalZoneChanged();
}

TEST_F(DatabaseTest, ServerErrorsCarryNumberAndState) {
  auto t = Make();
  ASSERT_FALSE(t->Exec("CREATE TABLE u (id int PRIMARY KEY, name varchar(5) UNIQUE)"));
  // This row is what the duplicate in the first case collides with, and it is the one row left at
  // the end.
  Args first{Value(std::int64_t{1}), Value(std::string("ab"))};
  ASSERT_FALSE(RunSync(ExecArgs(t->DB(), "INSERT INTO u VALUES (?, ?)", first)).err);
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  } cases[] = {
      {"INSERT INTO u VALUES (?, ?)",
       {Value(std::int64_t{2}), Value(std::string("ab"))},
       "Error 1062 (23000): Duplicate entry 'ab' for key 'name'"},
      {"INSERT INTO u VALUES (?, ?)",
       {Value(std::int64_t{3}), Value(std::string("toolong"))},
       "Error 1406 (22001): Data too long for column 'name' at row 1"},
      {"SELEC ?", {Value(std::int64_t{1})}, "Error 1064 (42000): "},
      {"INSERT INTO u VALUES (?, ?)", {Value(std::int64_t{4})}, "sql: expected 2 arguments, got 1"},
  };
  // The cases fail in different places: two on the server when the row is written, one on bad
  // syntax, and one on the argument count, whose text carries no server number.
  for (const auto& c : cases) {
    auto r = RunSync(ExecArgs(t->DB(), c.sql, c.args));
    ASSERT_TRUE(r.err) << c.sql;
    // Only the start is compared, because the server's syntax message goes on with details of the
    // statement.
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << r.err.Text();
    // Each failure is logged with its statement, arguments in place.
    EXPECT_NE(log_.Read().find(c.want), std::string::npos);
  }
  // Read returns the log from its beginning: this entry comes from the second case and was already
  // there at earlier reads. The placeholders are replaced by 3 and the quoted text.
  EXPECT_NE(log_.Read().find("INSERT INTO u VALUES (3, 'toolong')"), std::string::npos);
  // Nothing half-written.
  EXPECT_EQ(t->Scalar("SELECT count(*) FROM u").value, "1");
}

TEST_F(DatabaseTest, FirstWithoutRowIsRecordNotFoundAndLogged) {
  auto t = Make();
  ASSERT_FALSE(t->Exec("CREATE TABLE t (id bigint unsigned PRIMARY KEY)"));
  ASSERT_FALSE(t->Exec("INSERT INTO t VALUES (5)"));
  // An Error converts to true when it holds a failure, so false means that the row was found.
  EXPECT_FALSE(RunSync(FirstId(t->DB(), 5)));
  // A found row is no failure. (A loaded machine may still log a set-up statement as slow.)
  EXPECT_EQ(log_.Read().find("record not found"), std::string::npos);
  Error err = RunSync(FirstId(t->DB(), 6));
  EXPECT_TRUE(IsRecordNotFound(err));
  // The entry is checked in parts, as its time and duration vary: the source position of the First
  // call in FirstId, the cause, then the row count and the statement with 6 in place of the
  // placeholder.
  std::string logged = log_.Read();
  EXPECT_NE(logged.find("database_test.cpp:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("record not found\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[rows:0]\033[0m SELECT id FROM t WHERE id = 6 LIMIT 1\n"),
            std::string::npos)
      << logged;
}

// Sleeping 0.25 s is 50 ms over the 200 ms limit named in the entry. The statement succeeds, so
// the entry can only come from its duration.
TEST_F(DatabaseTest, SlowStatementIsLogged) {
  auto t = Make();
  auto r = RunSync(ExecArgs(t->DB(), "DO SLEEP(?)", {Value(0.25)}));
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string logged = log_.Read();
  EXPECT_NE(logged.find("SLOW SQL >= 200ms\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" DO SLEEP(0.25)"), std::string::npos) << logged;
}

asio::awaitable<Error> RowError(Database& db) {
  // Fails on the row holding 2 while later rows of the thousand are still to come, so the result
  // is abandoned halfway.
  RowFunc stop = [](const Row& row) { return row.Int(0) == 2 ? Error("bad row") : Error(); };
  Args none;
  auto r = co_await db.Query("SELECT seq FROM seq_1_to_1000", none, stop);
  co_return r.err;
}

TEST_F(DatabaseTest, RowErrorFailsTheStatementAndKeepsTheConnectionUsable) {
  auto t = Make(SmallPool);
  // Repeated, so that leftovers of an abandoned result would show up as a wrong answer to the next
  // statement.
  for (int i = 0; i < 3; ++i) {
    Error err = RunSync(RowError(t->DB()));
    EXPECT_EQ(err.Text(), "bad row");
    auto after = t->Scalar("SELECT 41 + 1");
    ASSERT_FALSE(after.err) << after.err.Text();
    EXPECT_EQ(after.value, "42");
  }
  // A single connection served all three rounds: a row error must neither poison the connection
  // nor cost a reconnect.
  EXPECT_EQ(t->DB().Stats().opened, 1u);
}

// Runs `n` statements of `seconds` each at once on a one-thread io_context
// while a timer ticks on the same thread.
struct Concurrency {
  // Plain integers suffice, because the sleepers and the ticker resume on the one thread that runs
  // the io_context.
  int done = 0;
  int failed = 0;
  int ticks_while_running = 0;
};

// Counts itself as done after a failure too; otherwise the ticker would wait for it without end.
// The counters are held by reference and must outlive the io_context's run.
asio::awaitable<void> Sleeper(Database& db, double secs, Concurrency& c) {
  Args args{Value(secs)};
  auto r = co_await db.Exec("DO SLEEP(?)", args);
  if (r.err) ++c.failed;
  ++c.done;
}

// Ends once the sleepers are done, which lets io.run() return.
asio::awaitable<void> Ticker(int total, Concurrency& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (c.done < total) {
    timer.expires_after(milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    // Checked again after the wait, so a tick that fires after the last statement has ended is not
    // counted.
    if (c.done < total) ++c.ticks_while_running;
  }
}

TEST_F(DatabaseTest, PoolLimitsHoldAndTheCallerThreadNeverWaits) {
  auto t = Make(SmallPool);
  asio::io_context io(1);
  Concurrency c;
  const int n = 12;
  // Twelve sleeps of 0.1 s over three connections take about 0.4 s, room for some forty 10 ms
  // ticks. Expecting more than five leaves slack for a loaded machine, yet fails if the statements
  // block this thread.
  for (int i = 0; i < n; ++i) asio::co_spawn(io, Sleeper(t->DB(), 0.1, c), asio::detached);
  asio::co_spawn(io, Ticker(n, c), asio::detached);
  io.run();
  EXPECT_EQ(c.done, n);
  EXPECT_EQ(c.failed, 0);
  // Four rounds of three statements: the timer kept running meanwhile.
  EXPECT_GT(c.ticks_while_running, 5);
  // Read after run() has returned, when no statement is left: open equal to idle then means that
  // no connection is still lent out.
  PoolStats s = t->DB().Stats();
  EXPECT_LE(s.peak_open, 3);
  EXPECT_LE(s.idle, 2);
  EXPECT_EQ(s.open, s.idle);
  EXPECT_GE(s.closed, 1u);  // the third connection was over the idle limit
}

TEST_F(DatabaseTest, OldConnectionsAreReplaced) {
  auto t = Make(ShortLifetime);
  auto first = t->Scalar("SELECT CONNECTION_ID()");
  auto again = t->Scalar("SELECT CONNECTION_ID()");
  ASSERT_FALSE(first.err);
  // The server numbers its connections, so equal ids prove reuse within the lifetime, and a
  // different id after 2.1 s proves that the old connection was replaced.
  EXPECT_EQ(first.value, again.value);
  std::this_thread::sleep_for(milliseconds(2100));
  auto later = t->Scalar("SELECT CONNECTION_ID()");
  ASSERT_FALSE(later.err);
  EXPECT_NE(first.value, later.value);
}

TEST_F(DatabaseTest, KilledIdleConnectionIsReplacedWithoutFailingAStatement) {
  auto t = Make();
  auto id = t->Scalar("SELECT CONNECTION_ID()");
  ASSERT_FALSE(id.err);
  // A pool of its own, because a KILL sent over the connection it names would fail itself.
  auto admin = Database::Open(t->GetOptions());
  ASSERT_FALSE(admin.err);
  // Without arguments the statement goes out as plain text, so the id, a number the server gave,
  // is joined into it.
  auto kill = RunSync(ExecArgs(*admin.value, "KILL CONNECTION " + id.value, {}));
  ASSERT_FALSE(kill.err) << kill.err.Text();
  // The server closes the killed connection shortly after the KILL; wait (bounded) until
  // it has left the process list.
  for (int i = 0; i < 250; ++i) {
    auto rows =
        RunSync(Rows(*admin.value, "SELECT id FROM information_schema.processlist WHERE id = ?",
                     {Value(std::stoll(id.value))}, "u"));
    ASSERT_FALSE(rows.err) << rows.err.Text();
    // Going on earlier could let the next statement start on a connection the server has not
    // closed yet. 250 turns of 20 ms bound the wait to about five seconds plus the queries.
    if (rows.value.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto next = t->Scalar("SELECT CONNECTION_ID()");
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_NE(next.value, id.value);
  // The entry shows that the dead connection was found while idle, before a statement was sent on
  // it.
  EXPECT_NE(fault_.Read().find("closing bad idle connection: "), std::string::npos);
}

TEST_F(DatabaseTest, PacketBeyondTheServerLimitFailsOnlyItsStatement) {
  auto t = Make(OneConnection);
  auto limit = t->Scalar("SELECT @@max_allowed_packet");
  ASSERT_FALSE(limit.err) << limit.err.Text();
  const std::int64_t packet = std::stoll(limit.value);
  // The test builds a value as large as the limit, five times over, so limits above 64 MiB are
  // skipped.
  if (packet > (64 << 20)) GTEST_SKIP() << "max_allowed_packet is " << packet;
  ASSERT_FALSE(t->Exec("CREATE TABLE big (v longtext)"));
  // The server hangs up after refusing the packet. Repeated, on a pool of one: that
  // connection never serves the next statement, however quickly it follows.
  for (int i = 0; i < 5; ++i) {
    // The value alone fills the limit; the bytes sent around it push the packet over.
    auto r = RunSync(ExecArgs(t->DB(), "INSERT INTO big (v) VALUES (?)",
                              {Value(std::string(static_cast<std::size_t>(packet), 'v'))}));
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Text().starts_with("Error 1153 (08S01): ")) << r.err.Text();
    auto next = t->Scalar("SELECT count(*) FROM big");
    ASSERT_FALSE(next.err) << next.err.Text();
    // The follow-up statement works, and nothing of the refused value was stored.
    EXPECT_EQ(next.value, "0");
  }
  // Dropped when it was given back, with the server's reason on the fault log.
  const std::string faults = fault_.Read();
  EXPECT_NE(faults.find("max_allowed_packet"), std::string::npos) << faults;
  // The idle check must not be what found the broken connection: that would mean it had gone back
  // into the pool first.
  EXPECT_EQ(faults.find("closing bad idle connection"), std::string::npos) << faults;
  EXPECT_EQ(t->DB().Stats().closed, 5u);
}

asio::awaitable<Error> LongSleep(Database& db) {
  // Thirty seconds outlast the search for the statement, whose pauses add up to about four, so it
  // is still running when it is cut.
  Args args{Value(std::int64_t{30})};
  auto r = co_await db.Exec("DO SLEEP(?)", args);
  co_return r.err;
}

TEST_F(DatabaseTest, ConnectionLostMidStatementFailsOnlyThatStatement) {
  auto t = Make();
  auto admin = Database::Open(t->GetOptions());
  ASSERT_FALSE(admin.err);
  // Empty until the thread has stored a result, which tells an unfinished statement from one that
  // ended without error. It is read only after join, so no lock is needed.
  std::optional<Error> slept;
  std::thread sleeper([&] { slept = RunSync(LongSleep(t->DB())); });
  // Wait (bounded) for the statement to show in the process list, then cut it. The list
  // is the whole server's: other tests running at the same time sleep too.
  std::string victim;
  for (int i = 0; i < 200 && victim.empty(); ++i) {
    auto rows = RunSync(Rows(
        *admin.value, "SELECT id FROM information_schema.processlist WHERE info = ? AND db = ?",
        {Value(std::string("DO SLEEP(?)")), Value(t->Name())}, "u"));
    ASSERT_FALSE(rows.err) << rows.err.Text();
    if (!rows.value.empty()) victim = rows.value[0][0];
    if (victim.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(victim.empty());
  // The kill makes the sleeper's statement return early; without it the join below would wait out
  // the thirty seconds.
  ASSERT_FALSE(RunSync(ExecArgs(*admin.value, "KILL CONNECTION " + victim, {})).err);
  sleeper.join();
  ASSERT_TRUE(slept.has_value());
  EXPECT_TRUE(*slept);
  auto next = t->Scalar("SELECT 1");
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.value, "1");
  EXPECT_NE(fault_.Read().find("[mysql] "), std::string::npos);
}

TEST_F(DatabaseTest, ConnectionValuesAreSeparateArguments) {
  auto t = Make();
  auto base = testing::OptionsFromEnv();
  ASSERT_FALSE(base.err);
  // A user and password full of the characters a connection text would break on.
  std::string user = "u:s/r@x?" + t->Name().substr(t->Name().size() - 6);
  std::string password = "p:a/s@s?w'o\"rd=1&tcp(h:1)/";
  // Account names and passwords are written into the statement text here, so quotes and
  // backslashes are escaped: a'b becomes 'a\'b'.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  ASSERT_FALSE(
      t->Exec("CREATE USER " + quoted(user) + "@'127.0.0.1' IDENTIFIED BY " + quoted(password)));
  Options o = t->GetOptions();
  o.user = user;
  o.password = password;
  o.host = "";      // this machine, still over TCP
  o.database = "";  // the new user may log in but use no database
  auto opened = Database::Open(o);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  auto who = RunSync(Rows(*opened.value, "SELECT CURRENT_USER()", {}, "s"));
  ASSERT_FALSE(who.err) << who.err.Text();
  EXPECT_EQ(who.value[0][0], user + "@127.0.0.1");
  // Closes the new user's connections before the next login attempt and before the user is
  // dropped.
  opened.value.reset();

  // The wrong password contains the right one, so one search of the error text finds a leak of
  // either.
  o.password = password + "x";
  auto refused = Database::Open(o);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.Text().find("Error 1045 (28000): Access denied"), std::string::npos)
      << refused.err.Text();
  EXPECT_EQ(refused.err.Text().find(password), std::string::npos);
  // Users belong to the server and not to the test's database, so dropping the database would
  // leave this one behind.
  t->Exec("DROP USER " + quoted(user) + "@'127.0.0.1'");
}

void ShortReadLimit(Options& o) {
  CaptureLogs(o);
  o.read_timeout = seconds(1);
}

TEST_F(DatabaseTest, TimeLimitsEndStatementsAndConnectionsThatHang) {
  // A statement whose answer does not come within the read limit fails as a
  // lost connection; the next statement gets a fresh connection.
  auto t = Make(ShortReadLimit);
  // The sleep is five times the read limit. If the limit were ignored, the statement would succeed
  // after five seconds, so both the error and the elapsed time are checked.
  Args args{Value(std::int64_t{5})};
  const auto start = steady_clock::now();
  auto slept = RunSync(ExecArgs(t->DB(), "DO SLEEP(?)", args));
  ASSERT_TRUE(slept.err);
  // The client library reports an expired read limit as a lost connection, hence this kind and not
  // kTimeout.
  EXPECT_EQ(slept.err.Kind(), ErrorKind::kUnavailable) << slept.err.Text();
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  auto next = t->Scalar("SELECT 1");
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.value, "1");

  // A server that accepts the connection and never greets: opening fails
  // within the connect limit instead of waiting for ever.
  asio::io_context ioc;
  // Port 0 lets the system pick a free one. The socket listens but accept is not called: the
  // kernel completes the TCP connection by itself, and the client then waits for a greeting that
  // does not come.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto base = testing::OptionsFromEnv();
  ASSERT_FALSE(base.err) << base.err.Text();
  Options o = base.value;
  o.port = silent.local_endpoint().port();
  o.connect_timeout = seconds(1);
  o.read_timeout = seconds(1);
  const auto opened_at = steady_clock::now();
  auto r = Database::Open(o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Kind(), ErrorKind::kUnavailable) << r.err.Text();
  // A wide bound: it tells an open that gives up from one that hangs and does not measure the
  // one-second limits.
  EXPECT_LT(steady_clock::now() - opened_at, seconds(30));
}

TEST_F(DatabaseTest, OpenFailures) {
  auto base = testing::OptionsFromEnv();
  ASSERT_FALSE(base.err) << base.err.Text();
  struct Case {
    // A plain function pointer is enough, as the lambdas capture nothing. Port 70000 exceeds 16
    // bits and would wrap to 4464 if it were cut down, so the test insists on a refusal. The name
    // with "?x=1" must reach the server whole instead of being split into a name and an option.
    void (*change)(Options&);
    std::string want;
  } cases[] = {
      {[](Options& o) { o.port = 0; }, "Error 2002: Can't connect to server on '127.0.0.1'"},
      {[](Options& o) { o.port = 70000; }, "Error 2002: Can't connect to server on '127.0.0.1'"},
      {[](Options& o) { o.database = "morla_no_such_db"; },
       "Error 1049 (42000): Unknown database 'morla_no_such_db'"},
      // Under the tests' morla_ prefix, where the test user may learn that a database
      // does not exist (elsewhere the server answers 1044, access denied).
      {[](Options& o) { o.database = "morla_no_such_db?x=1"; },
       "Error 1049 (42000): Unknown database 'morla_no_such_db?x=1'"},
  };
  for (const auto& c : cases) {
    // Copied for each case, so one change does not carry over into the next.
    Options o = base.value;
    c.change(o);
    auto r = Database::Open(o);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << r.err.Text();
  }
  // A closed port on this machine is refused at once.
  Options o = base.value;
  o.port = 1;
  auto r = Database::Open(o);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("Error 2002: ")) << r.err.Text();
}

}  // namespace
}  // namespace morla::db
