/*
 * Keeps a database table with one row per host, saying which server instance holds it, where that
 * instance can be reached and when its lease ends. Claim and Reclaim write rows through Upsert,
 * Renew extends the leases of this instance, and Release, ReleaseAll and Sweep delete rows. Owners
 * and Instances read only rows of other instances whose lease is still running. Points in time
 * come from NOW(6) in the SQL, so the clocks of different servers are never compared. Long host
 * lists are handled in chunks, one statement after another, and the first failure ends the call.
 */
#include "cli/server/service/peers/directory.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace morla::peers {
namespace {

namespace asio = boost::asio;

// Hosts per statement: the statements stay well under the server's packet limit and
// its placeholder limit.
constexpr std::size_t kChunk = 500;

// Repeats `one` n times with commas between, so n = 3 and "?" give "?, ?, ?". The result for n = 0
// is empty, which would be invalid SQL inside the brackets; the chunk loops never ask for it.
std::string Placeholders(std::size_t n, std::string_view one) {
  std::string out;
  out.reserve(n * (one.size() + 2));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += one;
  }
  return out;
}

std::string Table() { return std::string(kDirectoryTable); }

}  // namespace

asio::awaitable<Error> Directory::Migrate(db::Database& database) {
  // An existing table is left as it is, so a change to the columns here does not reach it. The
  // primary key on host is what makes Upsert's insert turn into an update for a host that already
  // has a row.
  std::string sql = "CREATE TABLE IF NOT EXISTS `" + Table() +
                    "` (`host` varchar(255) NOT NULL, `instance_id` varchar(64) NOT NULL, "
                    "`advertise` varchar(255) NOT NULL, `connected_since` datetime(6) NOT NULL, "
                    "`heartbeat_at` datetime(6) NOT NULL, `lease_expiry` datetime(6) NOT NULL, "
                    "PRIMARY KEY (`host`), KEY `idx_agent_directory_instance` (`instance_id`), "
                    "KEY `idx_agent_directory_lease` (`lease_expiry`))";
  Result<db::ExecResult> r = co_await database.Exec(std::move(sql));
  co_return r.err;
}

asio::awaitable<Error> Directory::Upsert(std::vector<std::string> hosts, bool take_live) const {
  const auto lease = static_cast<std::int64_t>(options_.lease.count());
  // 1200 hosts go out as 500, 500 and 200. An empty list runs no statement and succeeds. After an
  // error the remaining chunks are not tried.
  for (std::size_t at = 0; at < hosts.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, hosts.size() - at);
    std::string sql = "INSERT INTO `" + Table() +
                      "` (host, instance_id, advertise, connected_since, heartbeat_at, "
                      "lease_expiry) VALUES " +
                      Placeholders(n, "(?, ?, ?, NOW(6), NOW(6), NOW(6) + INTERVAL ? SECOND)") +
                      " ON DUPLICATE KEY UPDATE ";
    // Overwrites the row whoever holds it, even while another instance's lease is running, and
    // starts connected_since afresh.
    if (take_live) {
      sql +=
          "instance_id = VALUES(instance_id), advertise = VALUES(advertise), "
          "connected_since = VALUES(connected_since), heartbeat_at = VALUES(heartbeat_at), "
          "lease_expiry = VALUES(lease_expiry)";
    } else {
      // Assigned in this order, each condition still sees the row as it was: the
      // lease's end changes last, and instance_id only when the row becomes ours.
      const std::string mine = "instance_id = VALUES(instance_id)";
      // Say the row is another instance's and its lease has expired. connected_since is set first,
      // while the old owner is still visible; then instance_id becomes ours, which makes this
      // condition true for the columns after it. If the other lease is still running, the
      // condition is false throughout and each column keeps its value. If the row is already ours,
      // connected_since stays and the lease is extended.
      const std::string free = "(lease_expiry <= NOW(6) OR " + mine + ")";
      sql += "connected_since = IF(" + mine + ", connected_since, IF(lease_expiry <= NOW(6), " +
             "VALUES(connected_since), connected_since)), instance_id = IF(" + free +
             ", VALUES(instance_id), instance_id), advertise = IF(" + free +
             ", VALUES(advertise), advertise), heartbeat_at = IF(" + free +
             ", VALUES(heartbeat_at), heartbeat_at), lease_expiry = IF(" + free +
             ", VALUES(lease_expiry), lease_expiry)";
    }
    db::Args args;
    args.reserve(4 * n);
    // Four values per host in the order of the placeholders: host, instance, advertise, lease
    // seconds. For a full chunk that makes 2000.
    for (std::size_t i = at; i < at + n; ++i) {
      args.emplace_back(hosts[i]);
      args.emplace_back(options_.instance_id);
      args.emplace_back(options_.advertise);
      args.emplace_back(lease);
    }
    Result<db::ExecResult> r = co_await db_.Exec(std::move(sql), std::move(args));
    if (r.err) co_return r.err;
  }
  co_return Error();
}

// For hosts this instance should hold from now on: a running lease of another instance does not
// stop it.
asio::awaitable<Error> Directory::Claim(std::vector<std::string> hosts) const {
  co_return co_await Upsert(std::move(hosts), true);
}

// Takes hosts that are free, expired or already held by this instance. A host under another
// instance's running lease is skipped without an error, so success does not mean that every host
// was obtained.
asio::awaitable<Error> Directory::Reclaim(std::vector<std::string> hosts) const {
  co_return co_await Upsert(std::move(hosts), false);
}

asio::awaitable<Error> Directory::Release(std::vector<std::string> hosts) const {
  for (std::size_t at = 0; at < hosts.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, hosts.size() - at);
    db::Args args;
    args.reserve(n + 1);
    // Comes first because instance_id = ? is the first placeholder. The condition protects a host
    // that another instance has taken over in the meantime: its row no longer matches and stays.
    args.emplace_back(options_.instance_id);
    for (std::size_t i = at; i < at + n; ++i) args.emplace_back(hosts[i]);
    std::string sql = "DELETE FROM `" + Table() + "` WHERE instance_id = ? AND host IN (" +
                      Placeholders(n, "?") + ")";
    Result<db::ExecResult> r = co_await db_.Exec(std::move(sql), std::move(args));
    if (r.err) co_return r.err;
  }
  co_return Error();
}

asio::awaitable<Result<std::uint64_t>> Directory::Renew() const {
  // Matches on the instance alone, so a row that has already expired but was not taken over or
  // swept gets a running lease again. Hosts that another instance has taken no longer match.
  std::string sql = "UPDATE `" + Table() +
                    "` SET heartbeat_at = NOW(6), lease_expiry = NOW(6) + INTERVAL ? SECOND "
                    "WHERE instance_id = ?";
  db::Args args;
  args.emplace_back(static_cast<std::int64_t>(options_.lease.count()));
  args.emplace_back(options_.instance_id);
  Result<db::ExecResult> r = co_await db_.Exec(std::move(sql), std::move(args));
  co_return Result<std::uint64_t>{r.value.rows_affected, r.err};
}

asio::awaitable<Result<std::uint64_t>> Directory::Sweep(std::chrono::seconds grace) const {
  // The grace period is added to the end of the lease: with 60 seconds, a lease that ended at
  // 12:00:00 is deleted once the time is past 12:01:00. Rows of any instance are removed, this
  // one's included.
  std::string sql = "DELETE FROM `" + Table() + "` WHERE lease_expiry < NOW(6) - INTERVAL ? SECOND";
  db::Args args;
  args.emplace_back(static_cast<std::int64_t>(grace.count()));
  Result<db::ExecResult> r = co_await db_.Exec(std::move(sql), std::move(args));
  co_return Result<std::uint64_t>{r.value.rows_affected, r.err};
}

asio::awaitable<Error> Directory::ReleaseAll() const {
  // Needs no host list, and removes this instance's rows whether or not their lease is still
  // running.
  std::string sql = "DELETE FROM `" + Table() + "` WHERE instance_id = ?";
  db::Args args;
  args.emplace_back(options_.instance_id);
  Result<db::ExecResult> r = co_await db_.Exec(std::move(sql), std::move(args));
  co_return r.err;
}

asio::awaitable<Result<std::unordered_map<std::string, Owner>>> Directory::Owners(
    std::vector<std::string> hosts) const {
  Result<std::unordered_map<std::string, Owner>> out;
  // std::unique drops only neighbouring duplicates, so the list is sorted first: b, a, b becomes
  // a, b. The list is this coroutine's own copy, so the caller's order is not touched.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  for (std::size_t at = 0; at < hosts.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, hosts.size() - at);
    db::Args args;
    args.reserve(n + 1);
    args.emplace_back(options_.instance_id);
    for (std::size_t i = at; i < at + n; ++i) args.emplace_back(hosts[i]);
    // The callback writes through a pointer to `out`, which lives in this frame until the query
    // has been awaited.
    std::unordered_map<std::string, Owner>* owners = &out.value;
    db::RowFunc on_row = [owners](const db::Row& row) {
      (*owners)[std::string(row.Text(0))] =
          Owner{std::string(row.Text(1)), std::string(row.Text(2))};
      return Error();
    };
    // A host is absent from the result when it has no row, when its lease has ended or when this
    // instance holds it; the caller cannot tell these apart.
    std::string sql = "SELECT host, instance_id, advertise FROM `" + Table() +
                      "` WHERE lease_expiry > NOW(6) AND instance_id <> ? AND host IN (" +
                      Placeholders(n, "?") + ")";
    Result<std::int64_t> r = co_await db_.Query(std::move(sql), std::move(args), std::move(on_row));
    if (r.err) {
      // Rows gathered before the failure stay in the value beside the error, so the map may be
      // incomplete.
      out.err = r.err;
      co_return out;
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Owner>>> Directory::Instances() const {
  Result<std::vector<Owner>> out;
  std::vector<Owner>* list = &out.value;
  db::RowFunc on_row = [list](const db::Row& row) {
    list->push_back(Owner{std::string(row.Text(0)), std::string(row.Text(1))});
    return Error();
  };
  // An instance has one row per host, and grouping reduces them to one. MAX picks a single address
  // should the rows differ. An instance that holds no host under a running lease does not appear.
  std::string sql = "SELECT instance_id, MAX(advertise) FROM `" + Table() +
                    "` WHERE lease_expiry > NOW(6) AND instance_id <> ? GROUP BY instance_id "
                    "ORDER BY instance_id";
  db::Args args;
  args.emplace_back(options_.instance_id);
  Result<std::int64_t> r = co_await db_.Query(std::move(sql), std::move(args), std::move(on_row));
  out.err = r.err;
  co_return out;
}

}  // namespace morla::peers
