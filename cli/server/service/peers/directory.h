#pragma once

// Directory: which server holds which agent, in a table of the shared database.
//
//   peers::Directory dir(db, {.instance_id = "a1", .advertise = "10.0.0.5:7072"});
//   co_await dir.Claim({"10.0.0.9"});          // an agent of 10.0.0.9 registered here
//   co_await dir.Renew();                      // every renew interval: one statement
//   auto owners = co_await dir.Owners(hosts);  // who holds the hosts not connected here
//
// One row per host: the instance that holds its agent, that instance's internal
// address, when the agent connected, the last renewal and the lease's end. Times
// are the database's own clock (NOW(6)), so servers whose clocks differ agree on
// which claim is newer and which lease has ended. A newer claim of a host takes its
// row over whichever instance held it; a row whose lease has ended is ignored by
// every reader and swept later. Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/db/database.h"
#include "pkg/errors/error.h"

namespace morla::peers {

inline constexpr std::string_view kDirectoryTable = "agent_directory";

// An instance that holds agents: its id and the address of its internal endpoint.
struct Owner {
  std::string instance_id;
  std::string advertise;
  bool operator==(const Owner&) const = default;
};

struct DirectoryOptions {
  std::string instance_id;
  std::string advertise;
  // How long a claim or a renewal holds.
  std::chrono::seconds lease{15};
};

class Directory {
 public:
  Directory(db::Database& database, DirectoryOptions options)
      : db_(database), options_(std::move(options)) {}

  // Creates the table when it does not exist.
  static boost::asio::awaitable<Error> Migrate(db::Database& database);

  const DirectoryOptions& Options() const { return options_; }
  db::Database& Db() const { return db_; }

  // Claims hosts whose agents have just registered here: each row becomes this
  // instance's, connected now, whoever held it before.
  boost::asio::awaitable<Error> Claim(std::vector<std::string> hosts) const;
  // Gives up hosts whose last agent here has left; a row another instance has
  // taken over stays.
  boost::asio::awaitable<Error> Release(std::vector<std::string> hosts) const;
  // Renews the lease of every row of this instance in one statement; the number of
  // rows renewed.
  boost::asio::awaitable<Result<std::uint64_t>> Renew() const;
  // Claims again hosts whose rows are missing or whose lease has ended (after the
  // database was out of reach); a live row of another instance stays its.
  boost::asio::awaitable<Error> Reclaim(std::vector<std::string> hosts) const;
  // Deletes rows whose lease ended more than `grace` ago; the number deleted.
  boost::asio::awaitable<Result<std::uint64_t>> Sweep(std::chrono::seconds grace) const;
  // Deletes every row of this instance (at a clean stop, and at start for rows a
  // previous run under the same id left).
  boost::asio::awaitable<Error> ReleaseAll() const;

  // The live owners, other than this instance, of those of `hosts` that have one.
  boost::asio::awaitable<Result<std::unordered_map<std::string, Owner>>> Owners(
      std::vector<std::string> hosts) const;
  // Every instance other than this one that holds a live row, ordered by id.
  boost::asio::awaitable<Result<std::vector<Owner>>> Instances() const;

 private:
  boost::asio::awaitable<Error> Upsert(std::vector<std::string> hosts, bool take_live) const;

  db::Database& db_;
  const DirectoryOptions options_;
};

}  // namespace morla::peers
