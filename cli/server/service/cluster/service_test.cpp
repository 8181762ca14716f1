#include "cli/server/service/cluster/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cli/server/service/cluster/migrate.h"
#include "pkg/db/run_sync.h"
#include "pkg/db/test_database.h"

namespace morla::cluster {
namespace {

using db::RunSync;
using db::testing::TestDatabase;
using namespace std::chrono;

void QuietLog(db::Options& o) {
  static int null_fd = ::open("/dev/null", O_WRONLY);
  o.log_fd = null_fd;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDatabase::Create(QuietLog);
    ASSERT_FALSE(t.err) << t.err.Text();
    db_ = std::move(t.value);
    ASSERT_FALSE(AutoMigrate(db_->DB()));
    store_ = Service(&db_->DB());
  }

  model::Cluster MustCreate(std::string name,
                            std::optional<std::vector<std::string>> hosts = std::nullopt,
                            model::Rule rules = {}) {
    auto r = RunSync(store_.Create(std::move(name), "desc", std::move(hosts), std::move(rules)));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }
  std::string Scalar(const std::string& sql) {
    auto r = db_->Scalar(sql);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  std::unique_ptr<TestDatabase> db_;
  Service store_;
};

TEST_F(StoreTest, CreateAndGetRoundTrip) {
  model::Rule full{{1, -7, 2147483647}, {{"nginx", ""}, {"java", "app.jar"}}};
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> hosts;
    model::Rule rules;
    std::string stored_hosts;
    std::string stored_rules;
  } cases[] = {
      {"absent-hosts", std::nullopt, {}, "NULL", "{}"},
      {"empty-hosts", std::vector<std::string>{}, {}, "[]", "{}"},
      {"full \xE2\x9C\x93 'q'", std::vector<std::string>{"10.0.0.1", "fe80::1"}, full,
       R"(["10.0.0.1","fe80::1"])",
       R"({"pids":[1,-7,2147483647],"cmd_line_rules":[{"process_name":"nginx"},)"
       R"({"process_name":"java","arg_keyword":"app.jar"}]})"},
  };
  for (const auto& c : cases) {
    auto before = system_clock::now();
    model::Cluster created = MustCreate(c.name, c.hosts, c.rules);
    EXPECT_GT(created.ID, 0u);
    EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
    EXPECT_EQ(created.CreatedAt, round<milliseconds>(created.CreatedAt));
    EXPECT_LE(created.CreatedAt - before, seconds(5));
    auto got = RunSync(store_.Get(created.ID));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, created) << c.name;
    std::string where = " FROM clusters WHERE id = " + std::to_string(created.ID);
    EXPECT_EQ(Scalar("SELECT hosts" + where), c.stored_hosts);
    EXPECT_EQ(Scalar("SELECT rules" + where), c.stored_rules);
  }
}

TEST_F(StoreTest, GetOfMissingRowsIsRecordNotFoundAndDeleteIsQuiet) {
  model::Cluster c = MustCreate("a");
  ASSERT_FALSE(RunSync(store_.Delete(c.ID)));
  for (std::uint64_t id : {std::uint64_t{0}, c.ID, std::uint64_t{4294967295}}) {
    auto got = RunSync(store_.Get(id));
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), "record not found");
    EXPECT_FALSE(RunSync(store_.Delete(id)));
  }
}

TEST_F(StoreTest, RefusedWritesLeaveNothingBehind) {
  MustCreate("taken");
  struct Case {
    std::string name;
    std::string description;
    std::string want;
  } cases[] = {
      {"taken", "", "Error 1062 (23000): Duplicate entry 'taken' for key 'uni_clusters_name'"},
      {std::string(256, 'n'), "", "Error 1406 (22001): Data too long for column 'name' at row 1"},
      {"long-desc", std::string(1025, 'd'),
       "Error 1406 (22001): Data too long for column 'description' at row 1"},
  };
  for (const auto& c : cases) {
    auto r = RunSync(store_.Create(c.name, c.description, std::nullopt, {}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.want);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");
  // The longest accepted values.
  auto ok = RunSync(store_.Create(std::string(255, 'n'), std::string(1024, 'd'), std::nullopt, {}));
  EXPECT_FALSE(ok.err) << ok.err.Text();
}

TEST_F(StoreTest, ListPages) {
  const int n = 25;
  for (int i = 1; i <= n; ++i) MustCreate("c" + std::to_string(i));
  struct Case {
    std::int64_t page, per_page;
    int first_id;  // 0: no rows
    int rows;
    bool fails;
  } cases[] = {
      {1, 10, 1, 10, false},
      {0, 10, 1, 10, false},
      {-3, 10, 1, 10, false},
      {2, 10, 11, 10, false},
      {3, 10, 21, 5, false},
      {4, 10, 0, 0, false},
      {1, 0, 0, 0, false},
      {1, -1, 1, 25, false},
      {5, -1, 1, 25, false},
      {0, -1, 0, 0, true},
      {-2, -5, 0, 0, true},
      {INT64_MAX, 10, 0, 0, false},
      {INT64_MIN, INT64_MAX, 1, 25, false},
  };
  for (const auto& c : cases) {
    auto r = RunSync(store_.List(c.page, c.per_page));
    std::string label = std::to_string(c.page) + "/" + std::to_string(c.per_page);
    if (c.fails) {
      EXPECT_TRUE(r.err) << label;
      EXPECT_TRUE(r.value.Clusters.empty());
      EXPECT_EQ(r.value.Total, 0);
      continue;
    }
    ASSERT_FALSE(r.err) << label << ": " << r.err.Text();
    EXPECT_EQ(r.value.Total, n) << label;
    ASSERT_EQ(static_cast<int>(r.value.Clusters.size()), c.rows) << label;
    if (c.rows > 0) {
      EXPECT_EQ(r.value.Clusters[0].ID, static_cast<std::uint64_t>(c.first_id));
    }
  }
}

TEST_F(StoreTest, SaveUpdatesAndReinsertsAfterConcurrentDelete) {
  model::Cluster c = MustCreate("old", std::vector<std::string>{"h1"});
  model::Cluster loaded = RunSync(store_.Get(c.ID)).value;
  std::this_thread::sleep_for(milliseconds(5));
  loaded.Name = "new";
  loaded.Hosts = std::vector<std::string>{};
  loaded.Rules.PIDs = {42};
  ASSERT_FALSE(RunSync(store_.Save(loaded)));
  EXPECT_GT(loaded.UpdatedAt, c.UpdatedAt);
  auto got = RunSync(store_.Get(c.ID));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, loaded);
  EXPECT_EQ(got.value.CreatedAt, c.CreatedAt);

  // Saving the same values again within the same millisecond or not: still one row.
  ASSERT_FALSE(RunSync(store_.Save(loaded)));
  ASSERT_FALSE(RunSync(store_.Save(loaded)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");

  // Deleted between load and save: the save brings it back under its id.
  ASSERT_FALSE(RunSync(store_.Delete(c.ID)));
  loaded.Description = "back";
  ASSERT_FALSE(RunSync(store_.Save(loaded)));
  got = RunSync(store_.Get(c.ID));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, loaded);
}

TEST_F(StoreTest, SaveNeverOverwritesAnotherClusterOfTheSameName) {
  model::Cluster a = MustCreate("a", std::vector<std::string>{"ha"});
  model::Cluster b = MustCreate("b", std::vector<std::string>{"hb"});
  // Renaming onto a taken name fails...
  model::Cluster renamed = a;
  renamed.Name = "b";
  Error err = RunSync(store_.Save(renamed));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Error 1062 (23000)")) << err.Text();
  // ...also when the renamed cluster was deleted meanwhile.
  ASSERT_FALSE(RunSync(store_.Delete(a.ID)));
  err = RunSync(store_.Save(renamed));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Error 1062 (23000)")) << err.Text();
  auto still = RunSync(store_.Get(b.ID));
  ASSERT_FALSE(still.err);
  EXPECT_EQ(still.value, b);
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");
}

TEST_F(StoreTest, StoredValuesThatAreNotJsonFailTheRead) {
  model::Cluster good = MustCreate("good");
  model::Cluster bad = MustCreate("bad");
  struct Case {
    std::string column, value;
  } cases[] = {
      {"hosts", "not json"},
      {"hosts", "{\"a\":1}"},
      {"rules", "[1"},
      {"rules", "{\"pids\":[1.5]}"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(db_->Exec("UPDATE clusters SET hosts = NULL, rules = '{}' WHERE id = " +
                           std::to_string(bad.ID)));
    ASSERT_FALSE(db_->Exec("UPDATE clusters SET " + c.column + " = '" + c.value +
                           "' WHERE id = " + std::to_string(bad.ID)));
    EXPECT_TRUE(RunSync(store_.Get(bad.ID)).err) << c.value;
    EXPECT_FALSE(RunSync(store_.Get(good.ID)).err);
    auto listed = RunSync(store_.List(1, 10));
    EXPECT_TRUE(listed.err) << c.value;
    EXPECT_TRUE(listed.value.Clusters.empty());
  }
  // NULL and empty texts read as absent hosts and an empty rule.
  ASSERT_FALSE(db_->Exec("UPDATE clusters SET hosts = '', rules = NULL WHERE id = " +
                         std::to_string(bad.ID)));
  auto got = RunSync(store_.Get(bad.ID));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_FALSE(got.value.Hosts.has_value());
  EXPECT_EQ(got.value.Rules, model::Rule{});
}

}  // namespace
}  // namespace morla::cluster
