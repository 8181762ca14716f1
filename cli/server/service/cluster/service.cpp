/*
 * Implements the cluster store as coroutines that each build a parameterised statement, await it
 * on the shared database and turn rows or errors into a result. Reads select kColumns and decode
 * through ReadCluster; writes encode hosts and rules as JSON through HostsValue and RulesValue.
 * Create and Save of a record without an ID meet in Insert, while Update and Save of an existing
 * one treat zero matched rows as a missing record. A database must be set before the first call,
 * since each operation goes through GetDB.
 */
#include "cli/server/service/cluster/service.h"

#include <cassert>
#include <chrono>
#include <limits>
#include <utility>

#include "pkg/db/errors.h"

namespace morla::cluster {
namespace {

// ReadCluster reads by position, so a change of order here needs the same change in its indices 0
// to 6.
constexpr std::string_view kColumns =
    "`id`,`name`,`description`,`hosts`,`rules`,`created_at`,`updated_at`";

// Rounded so that a record handed back by a write equals the one read later from a datetime(3)
// column, which keeps three decimals.
std::chrono::system_clock::time_point NowMillis() {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// No list becomes SQL NULL and an empty list the text `[]`, so the two stay distinct when read
// back.
db::Value HostsValue(const std::optional<std::vector<std::string>>& hosts) {
  if (!hosts) return db::Value(nullptr);
  return db::Value(json::Encode(*hosts));
}

db::Value RulesValue(const model::Rule& rules) { return db::Value(json::Encode(rules)); }

// Reads a row of kColumns.
Error ReadCluster(const db::Row& row, model::Cluster& c) {
  c.ID = row.Uint(0);
  c.Name = std::string(row.Text(1));
  c.Description = std::string(row.Text(2));
  c.Hosts.reset();
  if (std::string_view hosts = row.Text(3); !hosts.empty()) {
    if (Error err = json::Decode(hosts, c.Hosts)) return err;
  }
  c.Rules = model::Rule{};
  if (std::string_view rules = row.Text(4); !rules.empty()) {
    if (Error err = json::Decode(rules, c.Rules)) return err;
  }
  c.CreatedAt = row.TimeAt(5);
  c.UpdatedAt = row.TimeAt(6);
  return {};
}

// per_page * (page - 1), kept inside the signed 64-bit range.
std::int64_t Offset(std::int64_t page, std::int64_t per_page) {
  // The product of two 64-bit values can overflow 64 bits but not 128: page 9223372036854775807
  // with 10 rows per page leaves the range and is clamped to the maximum.
  __int128 offset = static_cast<__int128>(per_page) * (static_cast<__int128>(page) - 1);
  if (offset > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (offset < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(offset);
}

}  // namespace

db::Database& Service::GetDB() const {
  assert(db_ && "a store is given its database before use");
  return *db_;
}

// Fills c.ID only on success; on an error the caller's record keeps the ID it had.
boost::asio::awaitable<Error> Service::Insert(model::Cluster& c) {
  std::string sql =
      "INSERT INTO `clusters` (`name`,`description`,`hosts`,`rules`,`created_at`,`updated_at`) "
      "VALUES (?,?,?,?,?,?)";
  db::Args args{db::Value(c.Name),   db::Value(c.Description), HostsValue(c.Hosts),
                RulesValue(c.Rules), db::Value(c.CreatedAt),   db::Value(c.UpdatedAt)};
  auto inserted = co_await GetDB().Exec(std::move(sql), std::move(args));
  if (inserted.err) co_return inserted.err;
  c.ID = inserted.value.last_insert_id;
  co_return Error();
}

boost::asio::awaitable<Result<model::Cluster>> Service::Create(
    std::string name, std::string description, std::optional<std::vector<std::string>> hosts,
    model::Rule rules) {
  model::Cluster c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.Hosts = std::move(hosts);
  c.Rules = std::move(rules);
  c.CreatedAt = NowMillis();
  c.UpdatedAt = c.CreatedAt;
  Error err = co_await Insert(c);
  if (err) co_return Result<model::Cluster>{{}, err};
  co_return Result<model::Cluster>{std::move(c), {}};
}

boost::asio::awaitable<Result<model::Cluster>> Service::Get(std::uint64_t id) {
  model::Cluster c;
  // Both c and read live in the coroutine frame, so the reference stays valid while First is
  // awaited.
  db::RowFunc read = [&c](const db::Row& row) { return ReadCluster(row, c); };
  std::string sql = "SELECT " + std::string(kColumns) +
                    " FROM `clusters` WHERE `clusters`.`id` = ? ORDER BY `clusters`.`id` LIMIT 1";
  db::Args args{db::Value(id)};
  Error err = co_await GetDB().First(std::move(sql), std::move(args), read);
  if (err) co_return Result<model::Cluster>{{}, err};
  co_return Result<model::Cluster>{std::move(c), {}};
}

// Counts first and reads the page in a second statement without a transaction, so Total and the
// rows can disagree when another write falls between them.
boost::asio::awaitable<Result<Page>> Service::List(std::int64_t page, std::int64_t per_page) {
  Page out;
  db::RowFunc count = [&out](const db::Row& row) {
    out.Total = row.Int(0);
    return Error();
  };
  db::Args no_args;
  auto counted = co_await GetDB().Query("SELECT count(*) FROM `clusters`", no_args, count);
  if (counted.err) co_return Result<Page>{{}, counted.err};

  std::string sql = "SELECT " + std::string(kColumns) + " FROM `clusters`";
  db::Args args;
  // A negative page size is no LIMIT and no OFFSET: all rows from the first,
  // whatever the page (the server refuses an OFFSET without a LIMIT). Otherwise
  // the OFFSET is written only when it is positive: pages below 1 are the first.
  if (per_page >= 0) {
    sql += " LIMIT ?";
    args.push_back(db::Value(per_page));
    // Page 3 of 10 gives OFFSET 20; page 1 gives 0 and no OFFSET.
    if (std::int64_t offset = Offset(page, per_page); offset > 0) {
      sql += " OFFSET ?";
      args.push_back(db::Value(offset));
    }
  }
  db::RowFunc read = [&out](const db::Row& row) {
    model::Cluster c;
    if (Error err = ReadCluster(row, c)) return err;
    out.Clusters.push_back(std::move(c));
    return Error();
  };
  auto listed = co_await GetDB().Query(std::move(sql), std::move(args), read);
  // A row that fails to decode ends here too, and the rows already collected are dropped.
  if (listed.err) co_return Result<Page>{{}, listed.err};
  co_return Result<Page>{std::move(out), {}};
}

boost::asio::awaitable<Error> Service::Update(std::uint64_t id, Changes changes) {
  // Only the given columns: a concurrent update of other fields keeps its
  // values, and the row lock of the one statement orders it with a delete.
  std::string sql = "UPDATE `clusters` SET ";
  // Placeholders and args are appended in pairs; a clause and its value must stay in the same
  // order.
  db::Args args;
  if (changes.Name) {
    sql += "`name`=?,";
    args.push_back(db::Value(std::move(*changes.Name)));
  }
  if (changes.Description) {
    sql += "`description`=?,";
    args.push_back(db::Value(std::move(*changes.Description)));
  }
  if (changes.Hosts) {
    sql += "`hosts`=?,";
    // Hosts is set here, so this writes a list, possibly `[]`, and cannot set the column back to
    // NULL.
    args.push_back(HostsValue(changes.Hosts));
  }
  if (changes.Rules) {
    sql += "`rules`=?,";
    args.push_back(RulesValue(*changes.Rules));
  }
  // The time stamp closes the list: it follows the trailing comma and keeps the statement valid
  // when no field is given.
  sql += "`updated_at`=? WHERE `clusters`.`id` = ?";
  args.push_back(db::Value(NowMillis()));
  args.push_back(db::Value(id));
  // The connection reports matched rows, so 0 means there is no such row.
  auto updated = co_await GetDB().Exec(std::move(sql), std::move(args));
  if (updated.err) co_return updated.err;
  if (updated.value.rows_affected == 0) co_return db::RecordNotFoundError();
  co_return Error();
}

boost::asio::awaitable<Error> Service::Save(model::Cluster& c) {
  // Set before the write, so the caller's record carries the new time even if the write fails.
  c.UpdatedAt = NowMillis();
  if (c.ID == 0) {
    // A zero time means unset; a creation time the caller filled in is kept.
    if (c.CreatedAt == std::chrono::system_clock::time_point{}) c.CreatedAt = c.UpdatedAt;
    co_return co_await Insert(c);
  }
  std::string sql =
      "UPDATE `clusters` SET `name`=?,`description`=?,`hosts`=?,`rules`=?,`created_at`=?,"
      "`updated_at`=? WHERE `clusters`.`id` = ?";
  db::Args args{db::Value(c.Name),   db::Value(c.Description), HostsValue(c.Hosts),
                RulesValue(c.Rules), db::Value(c.CreatedAt),   db::Value(c.UpdatedAt),
                db::Value(c.ID)};
  // The connection reports matched rows, so 0 means the row is gone. A deleted
  // cluster stays deleted: it is never inserted again under its old id.
  auto updated = co_await GetDB().Exec(std::move(sql), std::move(args));
  if (updated.err) co_return updated.err;
  if (updated.value.rows_affected == 0) co_return db::RecordNotFoundError();
  co_return Error();
}

boost::asio::awaitable<Error> Service::Delete(std::uint64_t id) {
  db::Args args{db::Value(id)};
  auto deleted =
      co_await GetDB().Exec("DELETE FROM `clusters` WHERE `clusters`.`id` = ?", std::move(args));
  // rows_affected is not looked at, which makes deleting a missing id succeed.
  co_return deleted.err;
}

bool IsRefusedValue(const Error& err) { return err.Is(ErrorKind::kInvalidInput); }

}  // namespace morla::cluster
