/*
 * Runs the store against a real database to pin down what callers may rely on: exact round trips,
 * paging limits, partial updates, missing rows and the kinds of errors. The StoreTest fixture
 * migrates a fresh database for each test, and RunSync drives one coroutine at a time to its
 * result. Checks go through the store's own Get and List and, where the stored text or the row
 * count matters, through Scalar on the database itself. RunBoth overlaps two operations on one
 * io_context to test races between updates and deletes.
 */
#include "cli/server/service/cluster/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/server/service/cluster/migrate.h"
#include "pkg/db/errors.h"
#include "pkg/db/run_sync.h"
#include "pkg/db/test_database.h"

namespace morla::cluster {
namespace {

using db::RunSync;
using db::testing::TestDatabase;
using namespace std::chrono;

// One descriptor serves the databases made through this function; it is opened on the first call
// and not closed.
void QuietLog(db::Options& o) {
  static int null_fd = ::open("/dev/null", O_WRONLY);
  o.log_fd = null_fd;
}

// Gives a test its own migrated, empty `clusters` table, so ids start at 1 and row counts hold no
// leftovers.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDatabase::Create(QuietLog);
    ASSERT_FALSE(t.err) << t.err.Text();
    db_ = std::move(t.value);
    ASSERT_FALSE(AutoMigrate(db_->DB()));
    store_ = Service(&db_->DB());
  }

  // Reports failure through EXPECT, since a function returning a value cannot use ASSERT; the
  // caller then goes on with whatever value the result held.
  model::Cluster MustCreate(std::string name,
                            std::optional<std::vector<std::string>> hosts = std::nullopt,
                            model::Rule rules = {}) {
    auto r = RunSync(store_.Create(std::move(name), "desc", std::move(hosts), std::move(rules)));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }
  // Reads the column text as the database holds it, past the store's JSON decoding; SQL NULL comes
  // back as `NULL`.
  std::string Scalar(const std::string& sql) {
    auto r = db_->Scalar(sql);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // Declared before store_ and so destroyed after it; store_ holds a pointer into this database.
  std::unique_ptr<TestDatabase> db_;
  Service store_;
};

TEST_F(StoreTest, CreateAndGetRoundTrip) {
  // Covers a negative pid, the largest signed 32-bit one and an empty keyword, which the stored
  // JSON leaves out.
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
    // Rounding again must change nothing, which proves the time was already in whole milliseconds
    // and survives datetime(3).
    EXPECT_EQ(created.CreatedAt, round<milliseconds>(created.CreatedAt));
    // Upper bound only: rounding down can put CreatedAt up to half a millisecond before `before`.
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
  // Id 0, an id whose row was deleted and one that was not given out.
  for (std::uint64_t id : {std::uint64_t{0}, c.ID, std::uint64_t{4294967295}}) {
    auto got = RunSync(store_.Get(id));
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), "record not found");
    EXPECT_FALSE(RunSync(store_.Delete(id)));
  }
}

TEST_F(StoreTest, RefusedWritesLeaveNothingBehind) {
  MustCreate("taken");
  // The name limit is 255 and the description limit 1024 characters, so 256 and 1025 are the
  // shortest that fail.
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
  // In a fresh table c1 to c25 get the ids 1 to 25; the expected first_id counts on that.
  for (int i = 1; i <= n; ++i) MustCreate("c" + std::to_string(i));
  // Page 3 of 10 has offset 20 and so 5 rows from id 21. Page 2 of INT64_MAX rows has offset
  // INT64_MAX and gives none. Page INT64_MIN of INT64_MAX rows has a negative offset, clamped and
  // then left out of the statement, so it is the first page.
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
      // A negative page size is all rows from the first, whatever the page: no
      // OFFSET is written without a LIMIT, which the server would refuse.
      {0, -1, 1, 25, false},
      {-2, -5, 1, 25, false},
      {-1, -5, 1, 25, false},
      {INT64_MIN, -1, 1, 25, false},
      {INT64_MAX, INT64_MIN, 1, 25, false},
      {0, 0, 0, 0, false},
      {-4, 0, 0, 0, false},
      {INT64_MAX, 0, 0, 0, false},
      {INT64_MAX, 10, 0, 0, false},
      {INT64_MIN, INT64_MAX, 1, 25, false},
      {2, INT64_MAX, 0, 0, false},
      {INT64_MAX, INT64_MAX, 0, 0, false},
      {INT64_MIN, INT64_MIN, 1, 25, false},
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
    // Total counts the stored rows, so it stays 25 even for a page without rows.
    EXPECT_EQ(r.value.Total, n) << label;
    ASSERT_EQ(static_cast<int>(r.value.Clusters.size()), c.rows) << label;
    if (c.rows > 0) {
      EXPECT_EQ(r.value.Clusters[0].ID, static_cast<std::uint64_t>(c.first_id));
    }
  }
}

TEST_F(StoreTest, SaveUpdatesAndNeverBringsBackADeletedCluster) {
  model::Cluster c = MustCreate("old", std::vector<std::string>{"h1"});
  model::Cluster loaded = RunSync(store_.Get(c.ID)).value;
  // Times are whole milliseconds; without the pause both could be equal and the strict comparison
  // below would fail.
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
  // When both saves fall in one millisecond the row does not change; counting matched instead of
  // changed rows keeps this from ending as record not found.
  ASSERT_FALSE(RunSync(store_.Save(loaded)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");

  // Deleted between load and save: the save finds no row and writes nothing.
  ASSERT_FALSE(RunSync(store_.Delete(c.ID)));
  loaded.Description = "back";
  Error err = RunSync(store_.Save(loaded));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "record not found");
  EXPECT_TRUE(RunSync(store_.Get(c.ID)).err);
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "0");

  // A record without an id is inserted.
  model::Cluster fresh;
  fresh.Name = "fresh";
  ASSERT_FALSE(RunSync(store_.Save(fresh)));
  EXPECT_GT(fresh.ID, c.ID);
  EXPECT_EQ(fresh.CreatedAt, fresh.UpdatedAt);
  EXPECT_EQ(RunSync(store_.Get(fresh.ID)).value, fresh);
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
  // ...and when the renamed cluster was deleted meanwhile, there is nothing to save.
  ASSERT_FALSE(RunSync(store_.Delete(a.ID)));
  // The UPDATE matches no row, so the taken name causes no duplicate error and the result is a
  // missing record.
  err = RunSync(store_.Save(renamed));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "record not found");
  auto still = RunSync(store_.Get(b.ID));
  ASSERT_FALSE(still.err);
  // b must keep its own id and hosts; an insert-or-update by name would have overwritten it.
  EXPECT_EQ(still.value, b);
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");
}

TEST_F(StoreTest, UpdateWritesOnlyTheGivenFields) {
  model::Rule rule{{7}, {{"nginx", ""}}};
  model::Cluster c = MustCreate("web", std::vector<std::string>{"h1", "h2"}, rule);
  MustCreate("other");
  const std::string where = " FROM clusters WHERE id = " + std::to_string(c.ID);
  model::Cluster want = c;
  // Repeats the update on the expected record in memory, so the cases build on each other.
  auto apply = [](model::Cluster& m, const Changes& ch) {
    if (ch.Name) m.Name = *ch.Name;
    if (ch.Description) m.Description = *ch.Description;
    if (ch.Hosts) m.Hosts = ch.Hosts;
    if (ch.Rules) m.Rules = *ch.Rules;
  };
  // With no field given, Update still succeeds and moves UpdatedAt.
  Changes nothing;
  Changes name;
  name.Name = "renamed";
  // An empty string is a given value and clears the name, unlike an unset one.
  Changes empty_name;
  empty_name.Name = "";
  Changes hosts;
  hosts.Hosts = std::vector<std::string>{};
  Changes rules_and_description;
  rules_and_description.Rules = model::Rule{{}, {{"java", "-jar"}}};
  rules_and_description.Description = "d2";
  Changes all;
  all.Name = "all";
  all.Description = "";
  all.Hosts = std::vector<std::string>{"h3"};
  all.Rules = model::Rule{};
  for (const Changes& ch : {nothing, name, empty_name, hosts, rules_and_description, all}) {
    std::this_thread::sleep_for(milliseconds(2));
    // Rounded like the store's own clock; an unrounded time could lie up to half a millisecond
    // after the stored one.
    auto before = round<milliseconds>(system_clock::now());
    ASSERT_FALSE(RunSync(store_.Update(c.ID, ch)));
    apply(want, ch);
    auto got = RunSync(store_.Get(c.ID));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_GE(got.value.UpdatedAt, before);
    EXPECT_EQ(got.value.CreatedAt, c.CreatedAt);
    // The exact time is the store's choice, so it is taken over; the comparison that follows then
    // covers the other fields.
    want.UpdatedAt = got.value.UpdatedAt;
    EXPECT_EQ(got.value, want);
  }
  EXPECT_EQ(Scalar("SELECT hosts" + where), R"(["h3"])");
  EXPECT_EQ(Scalar("SELECT rules" + where), "{}");

  // A taken name is the database's duplicate-key error; the row keeps its values.
  Changes clash;
  clash.Name = "other";
  Error err = RunSync(store_.Update(c.ID, clash));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Error 1062 (23000)")) << err.Text();
  EXPECT_EQ(err.Kind(), ErrorKind::kDuplicate);
  EXPECT_FALSE(IsRefusedValue(err));
  // `want` also holds the last UpdatedAt, so this shows the refused update did not move the time
  // either.
  EXPECT_EQ(RunSync(store_.Get(c.ID)).value, want);
}

TEST_F(StoreTest, UpdateOfAMissingClusterIsRecordNotFoundAndInsertsNothing) {
  model::Cluster c = MustCreate("gone");
  ASSERT_FALSE(RunSync(store_.Delete(c.ID)));
  Changes all;
  all.Name = "back";
  all.Description = "d";
  all.Hosts = std::vector<std::string>{"h"};
  all.Rules = model::Rule{{1}, {}};
  for (std::uint64_t id : {std::uint64_t{0}, c.ID, std::uint64_t{4294967295}}) {
    // Empty Changes matter too: the statement then sets just updated_at and must still notice that
    // no row matched.
    for (const Changes& ch : {Changes{}, all}) {
      Error err = RunSync(store_.Update(id, ch));
      ASSERT_TRUE(err) << id;
      EXPECT_EQ(err.Text(), "record not found");
      EXPECT_EQ(err.Kind(), ErrorKind::kNotFound);
    }
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "0");
}

// Runs two store operations at the same time and gives their errors.
std::pair<Error, Error> RunBoth(boost::asio::awaitable<Error> first,
                                boost::asio::awaitable<Error> second) {
  boost::asio::io_context ctx;
  // Preset errors make an operation that never completes show up as a failure.
  std::pair<Error, Error> out{Error("did not finish"), Error("did not finish")};
  boost::asio::co_spawn(ctx, std::move(first),
                        [&out](std::exception_ptr, Error e) { out.first = std::move(e); });
  boost::asio::co_spawn(ctx, std::move(second),
                        [&out](std::exception_ptr, Error e) { out.second = std::move(e); });
  // Returns once neither operation has work left, so `out`, which both handlers capture by
  // reference, outlives them.
  ctx.run();
  return out;
}

TEST_F(StoreTest, ConcurrentUpdatesOfDifferentFieldsAndDeletesNeverLoseOrResurrect) {
  // The race depends on timing, so it is repeated to give the order a chance to vary.
  constexpr int kPairs = 100;
  for (int i = 0; i < kPairs; ++i) {
    model::Cluster c = MustCreate("race-" + std::to_string(i), std::vector<std::string>{"h0"});
    Changes description;
    description.Description = "d" + std::to_string(i);
    Changes hosts;
    hosts.Hosts = std::vector<std::string>{"h" + std::to_string(i)};
    // The two updates name different columns; writing whole records would let the later one
    // restore the other's old value.
    auto [e1, e2] = RunBoth(store_.Update(c.ID, description), store_.Update(c.ID, hosts));
    ASSERT_FALSE(e1) << e1.Text();
    ASSERT_FALSE(e2) << e2.Text();
    auto got = RunSync(store_.Get(c.ID));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.Description, *description.Description) << "pair " << i;
    EXPECT_EQ(got.value.Hosts, hosts.Hosts) << "pair " << i;

    // Both orders are allowed: update first succeeds, delete first leaves it record not found. In
    // either case the row must be gone.
    auto [updated, deleted] = RunBoth(store_.Update(c.ID, description), store_.Delete(c.ID));
    EXPECT_TRUE(!updated || db::IsRecordNotFound(updated)) << updated.Text();
    EXPECT_FALSE(deleted) << deleted.Text();
    EXPECT_TRUE(db::IsRecordNotFound(RunSync(store_.Get(c.ID)).err)) << "pair " << i;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "0");
}

TEST_F(StoreTest, ValuesTheTableRefusesAreToldApartFromOtherErrors) {
  MustCreate("taken");
  // A column in a character set without 4-byte characters refuses them.
  ASSERT_FALSE(
      db_->Exec("ALTER TABLE clusters MODIFY description varchar(1024) CHARACTER SET latin1 NULL"));
  // The emoji takes four bytes in UTF-8 and has no place in latin1; a taken name fails because of
  // another row, not because of its own value.
  struct Case {
    std::string name, description;
    bool refused;
  } cases[] = {
      {std::string(256, 'n'), "", true},
      {std::string(256, 'n'), std::string(1025, 'd'), true},
      {"long-desc", std::string(1025, 'd'), true},
      {"emoji", "\xF0\x9F\x98\x80", true},
      {"taken", "", false},
  };
  for (const auto& c : cases) {
    auto created = RunSync(store_.Create(c.name, c.description, std::nullopt, {}));
    ASSERT_TRUE(created.err) << c.name.substr(0, 20);
    EXPECT_EQ(IsRefusedValue(created.err), c.refused) << created.err.Text();
    // A taken name is the other kind a create fails with.
    EXPECT_EQ(created.err.Kind(), c.refused ? ErrorKind::kInvalidInput : ErrorKind::kDuplicate)
        << created.err.Text();
  }
  // A value larger than the server takes in one packet.
  std::int64_t packet = std::stoll(Scalar("SELECT @@max_allowed_packet"));
  // 64 << 20 is 64 MiB; with a larger limit the test skips this part rather than build so big a
  // value.
  if (packet <= (64 << 20)) {
    // The host alone is as long as the packet limit, so with the rest of the statement it goes
    // over.
    std::vector<std::string> hosts{std::string(static_cast<std::size_t>(packet), 'h')};
    auto created = RunSync(store_.Create("huge", "", hosts, {}));
    ASSERT_TRUE(created.err);
    EXPECT_TRUE(IsRefusedValue(created.err)) << created.err.Text();
    // The pool drops the connection the server closed; the next statement runs.
    EXPECT_FALSE(RunSync(store_.Get(1)).err);
  }
  EXPECT_FALSE(IsRefusedValue(Error("record not found")));
  EXPECT_FALSE(IsRefusedValue(Error()));
  EXPECT_EQ(Scalar("SELECT count(*) FROM clusters"), "1");
}

TEST_F(StoreTest, StoredValuesThatAreNotJsonFailTheRead) {
  model::Cluster good = MustCreate("good");
  model::Cluster bad = MustCreate("bad");
  // Two values are broken JSON, two are valid JSON of the wrong shape: an object instead of a list
  // and a fractional pid.
  struct Case {
    std::string column, value;
  } cases[] = {
      {"hosts", "not json"},
      {"hosts", "{\"a\":1}"},
      {"rules", "[1"},
      {"rules", "{\"pids\":[1.5]}"},
  };
  for (const auto& c : cases) {
    // Puts both columns back to readable values, so the failure comes from the one column set
    // next.
    ASSERT_FALSE(db_->Exec("UPDATE clusters SET hosts = NULL, rules = '{}' WHERE id = " +
                           std::to_string(bad.ID)));
    ASSERT_FALSE(db_->Exec("UPDATE clusters SET " + c.column + " = '" + c.value +
                           "' WHERE id = " + std::to_string(bad.ID)));
    EXPECT_TRUE(RunSync(store_.Get(bad.ID)).err) << c.value;
    EXPECT_FALSE(RunSync(store_.Get(good.ID)).err);
    auto listed = RunSync(store_.List(1, 10));
    // One unreadable row fails the whole page, though `good` can still be read by id.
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
