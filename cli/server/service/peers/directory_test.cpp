/*
 * Exercises Directory against a real database, with two instances, a and b, sharing one table as
 * two servers of a cluster would. Each test lets them claim, renew, reclaim or release hosts, then
 * checks the outcome through Owners and Instances of the other instance, or through raw SQL on the
 * table. Lease expiry is mostly staged by updating lease_expiry directly, so no test has to wait
 * for a lease to run out. Without a test database the tests are skipped, not failed.
 */
#include "cli/server/service/peers/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/db/run_sync.h"
#include "pkg/db/test_database.h"

namespace morla::peers {
namespace {

using db::RunSync;
using db::testing::TestDatabase;
using namespace std::chrono_literals;

// The descriptor is opened once, on the first call, and stays open for the whole process because
// every test database shares it.
void QuietLog(db::Options& o) {
  static int null_fd = ::open("/dev/null", O_WRONLY);
  o.log_fd = null_fd;
}

// Several tests count rows over the whole table, so they rely on starting without rows of another
// test.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDatabase::Create(QuietLog);
    // A skip in SetUp keeps the test body from running, so tdb_ is never used while null.
    if (t.err) GTEST_SKIP() << "no test database: " << t.err.Text();
    tdb_ = std::move(t.value);
    ASSERT_FALSE(RunSync(Directory::Migrate(tdb_->DB())));
    // Creating it again changes nothing.
    ASSERT_FALSE(RunSync(Directory::Migrate(tdb_->DB())));
  }

  Directory Make(const std::string& id, std::chrono::seconds lease = 30s) {
    return Directory(tdb_->DB(), DirectoryOptions{id, id + ".local:7072", lease});
  }

  std::string Scalar(const std::string& sql) {
    Result<std::string> r = tdb_->Scalar(sql);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // A failed read is recorded as a test failure and the map is still returned. Callers index it
  // with [], which inserts an empty Owner for a missing host, so a missing host shows up as a
  // mismatch.
  std::unordered_map<std::string, Owner> Owners(const Directory& d,
                                                std::vector<std::string> hosts) {
    auto r = RunSync(d.Owners(std::move(hosts)));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  std::unique_ptr<TestDatabase> tdb_;
};

TEST_F(DirectoryTest, ClaimsAreSeenByTheOthersOnly) {
  Directory a = Make("a");
  Directory b = Make("b");
  ASSERT_FALSE(RunSync(a.Claim({"10.0.0.1", "10.0.0.2"})));
  ASSERT_FALSE(RunSync(b.Claim({"10.0.0.3"})));

  auto seen_by_b = Owners(b, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9"});
  EXPECT_EQ(seen_by_b.size(), 2u);
  EXPECT_EQ(seen_by_b["10.0.0.1"], (Owner{"a", "a.local:7072"}));
  EXPECT_EQ(seen_by_b["10.0.0.2"], (Owner{"a", "a.local:7072"}));
  auto seen_by_a = Owners(a, {"10.0.0.1", "10.0.0.3"});
  ASSERT_EQ(seen_by_a.size(), 1u);
  EXPECT_EQ(seen_by_a["10.0.0.3"].instance_id, "b");

  auto instances = RunSync(a.Instances());
  ASSERT_FALSE(instances.err);
  ASSERT_EQ(instances.value.size(), 1u);
  EXPECT_EQ(instances.value[0], (Owner{"b", "b.local:7072"}));
}

TEST_F(DirectoryTest, NewerClaimTakesTheRowOverAndTheOldReleaseLeavesIt) {
  Directory a = Make("a");
  Directory b = Make("b");
  ASSERT_FALSE(RunSync(a.Claim({"10.0.0.1"})));
  // Gives b's claim a later database time than a's, so that it is the newer one.
  std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(RunSync(b.Claim({"10.0.0.1"})));
  EXPECT_EQ(Scalar("SELECT instance_id FROM agent_directory WHERE host = '10.0.0.1'"), "b");

  // a's agent of that host leaves later: b's row stays, and a's renewal does not touch it.
  ASSERT_FALSE(RunSync(a.Release({"10.0.0.1"})));
  auto renewed = RunSync(a.Renew());
  ASSERT_FALSE(renewed.err);
  EXPECT_EQ(renewed.value, 0u);
  // Asked through a, because Owners leaves out the asking instance: an answer at all shows that
  // the row is no longer a's.
  EXPECT_EQ(Owners(a, {"10.0.0.1"})["10.0.0.1"].instance_id, "b");

  // A reclaim by a does not take a live row of b either.
  ASSERT_FALSE(RunSync(a.Reclaim({"10.0.0.1"})));
  EXPECT_EQ(Scalar("SELECT instance_id FROM agent_directory WHERE host = '10.0.0.1'"), "b");
}

TEST_F(DirectoryTest, OneRenewalStatementExtendsEveryRowOfTheInstance) {
  Directory a = Make("a", 2s);
  Directory b = Make("b");
  std::vector<std::string> hosts;
  for (int i = 0; i < 1200; ++i)
    hosts.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  ASSERT_FALSE(RunSync(a.Claim(hosts)));  // more than one chunk
  ASSERT_FALSE(RunSync(b.Claim({"10.9.9.9"})));
  // The latest expiry of all of a's rows: if every row is later than this after the renewal, every
  // row was extended.
  const std::string before =
      Scalar("SELECT MAX(lease_expiry) FROM agent_directory WHERE instance_id = 'a'");
  // Lets the database clock move on, so that the renewed expiry is strictly greater.
  std::this_thread::sleep_for(20ms);
  auto renewed = RunSync(a.Renew());
  ASSERT_FALSE(renewed.err) << renewed.err.Text();
  EXPECT_EQ(renewed.value, 1200u);
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM agent_directory WHERE instance_id = 'a' AND lease_expiry > '" +
             before + "'"),
      "1200");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_directory WHERE instance_id = 'a' AND heartbeat_at "
                   "< connected_since"),
            "0");
  EXPECT_EQ(Owners(b, hosts).size(), 1200u);
}

TEST_F(DirectoryTest, ExpiredRowsAreIgnoredReclaimedAndSwept) {
  Directory a = Make("a", 1s);
  Directory b = Make("b");
  ASSERT_FALSE(RunSync(a.Claim({"10.0.0.1", "10.0.0.2"})));
  ASSERT_EQ(Owners(b, {"10.0.0.1"}).size(), 1u);
  // a dies: its lease runs out.
  ASSERT_FALSE(
      tdb_->Exec("UPDATE agent_directory SET lease_expiry = NOW(6) - INTERVAL 1 SECOND WHERE "
                 "instance_id = 'a'"));
  EXPECT_TRUE(Owners(b, {"10.0.0.1", "10.0.0.2"}).empty());
  auto instances = RunSync(b.Instances());
  ASSERT_FALSE(instances.err);
  EXPECT_TRUE(instances.value.empty());

  // b reclaims one expired row (its agent came to b), the other stays a's and is swept.
  ASSERT_FALSE(RunSync(b.Reclaim({"10.0.0.1"})));
  EXPECT_EQ(Owners(a, {"10.0.0.1"})["10.0.0.1"].instance_id, "b");
  auto swept = RunSync(b.Sweep(0s));
  ASSERT_FALSE(swept.err);
  EXPECT_EQ(swept.value, 1u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_directory"), "1");
  // A sweep with a grace leaves rows that expired only just now.
  ASSERT_FALSE(RunSync(a.Claim({"10.0.0.3"})));
  ASSERT_FALSE(
      tdb_->Exec("UPDATE agent_directory SET lease_expiry = NOW(6) WHERE instance_id = 'a'"));
  swept = RunSync(b.Sweep(60s));
  EXPECT_EQ(swept.value, 0u);
}

TEST_F(DirectoryTest, ReleaseAllDeletesOnlyTheInstancesRows) {
  Directory a = Make("a");
  Directory b = Make("b");
  ASSERT_FALSE(RunSync(a.Claim({"10.0.0.1", "10.0.0.2"})));
  ASSERT_FALSE(RunSync(b.Claim({"10.0.0.3"})));
  ASSERT_FALSE(RunSync(a.ReleaseAll()));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(host) FROM agent_directory"), "10.0.0.3");
  // Hosts with quotes or other odd text travel as parameters.
  ASSERT_FALSE(RunSync(a.Claim({"it's", "a\\b"})));
  EXPECT_EQ(Owners(b, {"it's", "a\\b"}).size(), 2u);
}

}  // namespace
}  // namespace morla::peers
