/*
 * Tests the `clusters` schema at two levels: the CREATE statement as text for several server
 * versions, and real migrations on databases from TestDatabase. The migration tests start from an
 * empty database, from an older table with rows, and from rows that break the unique name.
 * Describe reads the resulting columns back from information_schema as plain lines, which are
 * compared with kWantColumns. The last test also captures the log to see which source path a
 * failed statement is reported under.
 */
#include "cli/server/service/cluster/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/server/service/cluster/service.h"
#include "pkg/db/log_capture.h"
#include "pkg/db/run_sync.h"
#include "pkg/db/test_database.h"

namespace morla::cluster {
namespace {

using db::RunSync;
using db::testing::TestDatabase;

// The static descriptor is opened once and reused by later calls; it stays open until the process
// ends.
void QuietLog(db::Options& o) {
  static int null_fd = ::open("/dev/null", O_WRONLY);
  o.log_fd = null_fd;
}

std::unique_ptr<TestDatabase> Fresh() {
  auto t = TestDatabase::Create(QuietLog);
  EXPECT_FALSE(t.err) << t.err.Text();
  return std::move(t.value);
}

// name type null key extra default, one line per column in table order.
boost::asio::awaitable<Result<std::vector<std::string>>> Describe(db::Database& database) {
  std::vector<std::string> lines;
  db::RowFunc read = [&lines](const db::Row& row) {
    std::string line;
    for (std::size_t i = 0; i < row.Size(); ++i) {
      // An empty field still gets its separator, so a column without key and extra reads `YES   -`
      // with three spaces.
      if (i) line += " ";
      line += row.IsNull(i) ? "-" : std::string(row.Text(i));
    }
    lines.push_back(line);
    return Error();
  };
  db::Args none;
  // MariaDB can report a missing default of a nullable column as the text NULL, MySQL as a real
  // NULL; the IF turns both into `-`.
  auto r = co_await database.Query(
      "SELECT column_name, column_type, is_nullable, column_key, extra, "
      "IF(column_default IS NULL OR column_default = 'NULL', '-', column_default) "
      "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = "
      "'clusters' ORDER BY ordinal_position",
      none, read);
  if (r.err) co_return Result<std::vector<std::string>>{{}, r.err};
  co_return Result<std::vector<std::string>>{lines, {}};
}

// The display width in bigint(20) is added by the server; ClusterTable asks for plain bigint.
const std::vector<std::string> kWantColumns = {
    "id bigint(20) unsigned NO PRI auto_increment -",
    "name varchar(255) NO UNI  -",
    "description varchar(1024) YES   -",
    "hosts longtext YES   -",
    "rules longtext YES   -",
    "created_at datetime(3) YES   -",
    "updated_at datetime(3) YES   -",
};

TEST(ClusterTableTest, CreateStatementByServerVersion) {
  const std::string fractional =
      "CREATE TABLE `clusters` (`id` bigint unsigned AUTO_INCREMENT,`name` varchar(255) NOT "
      "NULL,`description` varchar(1024),`hosts` longtext,`rules` longtext,`created_at` "
      "datetime(3) NULL,`updated_at` datetime(3) NULL,PRIMARY KEY (`id`),CONSTRAINT "
      "`uni_clusters_name` UNIQUE (`name`))";
  std::string plain = fractional;
  // Each pass removes one `(3)`, and plain `datetime` no longer matches the search, so the loop
  // ends after both time columns.
  for (std::size_t at; (at = plain.find("datetime(3)")) != std::string::npos;) {
    plain.replace(at, 11, "datetime");
  }
  // MariaDB may announce itself with a `5.5.5-` prefix: 5.5.5-10.1.48 must count as 10.1 and get
  // datetime(3), while a real 5.5.62 gets plain datetime.
  struct Case {
    std::string version;
    const std::string& want;
  } cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", fractional},
      {"5.5.5-10.1.48-MariaDB", fractional},
      {"8.0.36", fractional},
      {"5.7.44-log", fractional},
      {"5.6.51", fractional},
      {"5.5.62", plain},
      {"5.1.73", plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::CreateTableSQL(ClusterTable(c.version)), c.want) << c.version;
  }
}

TEST(MigrateTest, CreatesTheTableOnAnEmptyDatabaseAndIsIdempotent) {
  auto t = Fresh();
  // The second round meets the finished table and must neither fail nor alter a column.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(AutoMigrate(t->DB()));
    auto columns = RunSync(Describe(t->DB()));
    ASSERT_FALSE(columns.err) << columns.err.Text();
    EXPECT_EQ(columns.value, kWantColumns);
  }
  // non_unique is 0 for a unique index; the index name matters too, as duplicate-key errors quote
  // it.
  auto unique = t->Scalar(
      "SELECT non_unique FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
      "table_name = 'clusters' AND index_name = 'uni_clusters_name'");
  ASSERT_FALSE(unique.err);
  EXPECT_EQ(unique.value, "0");
}

TEST(MigrateTest, AlignsAnOldTableAndKeepsItsRowsAndUnknownColumns) {
  auto t = Fresh();
  ASSERT_FALSE(
      t->Exec("CREATE TABLE clusters (id int AUTO_INCREMENT PRIMARY KEY, name varchar(100) NULL "
              "DEFAULT 'x', hosts text, created_at datetime, legacy int DEFAULT 5)"));
  ASSERT_FALSE(
      t->Exec("INSERT INTO clusters (name, hosts, created_at) VALUES "
              "('one', '[\"h1\"]', '2026-01-02 03:04:05'), ('two', NULL, NULL)"));
  ASSERT_FALSE(AutoMigrate(t->DB()));
  auto columns = RunSync(Describe(t->DB()));
  ASSERT_FALSE(columns.err) << columns.err.Text();
  // Describe sorts by position, so the added description, rules and updated_at must land at their
  // place in the definition, ahead of legacy, not at the end.
  std::vector<std::string> want = {
      kWantColumns[0], kWantColumns[1], kWantColumns[2], kWantColumns[3],
      kWantColumns[4], kWantColumns[5], kWantColumns[6], "legacy int(11) YES   5",
  };
  EXPECT_EQ(columns.value, want);

  // The rows are still there and the store reads them.
  Service store(&t->DB());
  auto page = RunSync(store.List(1, 10));
  ASSERT_FALSE(page.err) << page.err.Text();
  ASSERT_EQ(page.value.Total, 2);
  EXPECT_EQ(page.value.Clusters[0].Name, "one");
  EXPECT_EQ(page.value.Clusters[0].Hosts, std::vector<std::string>{"h1"});
  EXPECT_FALSE(page.value.Clusters[1].Hosts.has_value());
  // The unique key must also cover a row that was there before the migration.
  auto dup = RunSync(store.Create("one", "", std::nullopt, {}));
  ASSERT_TRUE(dup.err);
  EXPECT_EQ(dup.err.Text(),
            "Error 1062 (23000): Duplicate entry 'one' for key 'uni_clusters_name'");
  ASSERT_FALSE(AutoMigrate(t->DB()));
}

// The console log goes to a pipe for the test to read.
db::testing::LogCapture* log_capture = nullptr;
void CaptureLog(db::Options& o) { o.log_fd = log_capture->fd(); }

TEST(MigrateTest, FailsWhenTheRowsCannotTakeTheSchema) {
  db::testing::LogCapture capture;
  // CaptureLog receives just the options, so the capture reaches it through this pointer, which
  // must be set before Create.
  log_capture = &capture;
  auto created = TestDatabase::Create(CaptureLog);
  ASSERT_FALSE(created.err) << created.err.Text();
  auto& t = created.value;
  ASSERT_FALSE(
      t->Exec("CREATE TABLE clusters (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
              "name varchar(255) NOT NULL)"));
  ASSERT_FALSE(t->Exec("INSERT INTO clusters (name) VALUES ('same'), ('same')"));
  Error err = AutoMigrate(t->DB());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Error 1062 (23000): Duplicate entry 'same'")) << err.Text();
  // The failed statement is logged at the server's call into the database layer.
  // (A loaded machine may log the test's own set-up statements as slow: look at this entry.)
  const std::string logged = capture.Read();
  const std::size_t failed = logged.find("Error 1062");
  ASSERT_NE(failed, std::string::npos) << logged;
  // An entry starts with a line break, so the last one before the error bounds the entry's head,
  // which holds the source path.
  const std::size_t entry = logged.rfind("\r\n", failed);
  ASSERT_NE(entry, std::string::npos) << logged;
  const std::string head = logged.substr(entry, failed - entry);
  EXPECT_NE(head.find("cli/server/service/cluster/migrate.cpp:"), std::string::npos) << head;
  EXPECT_EQ(head.find("pkg/db/"), std::string::npos) << head;
}

}  // namespace
}  // namespace morla::cluster
