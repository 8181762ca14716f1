#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/server/model/cluster.h"
#include "pkg/db/database.h"
#include "pkg/errors/error.h"

namespace morla::cluster {

// One page of clusters and the number of all stored clusters.
struct Page {
  std::vector<model::Cluster> Clusters;
  std::int64_t Total = 0;
};

// The fields an update gives; a field left empty keeps its stored value.
struct Changes {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> Hosts;  // the new list; [] empties it
  std::optional<model::Rule> Rules;               // replaces the whole rule
};

// The cluster store over the `clusters` table. Errors of the database come
// back unchanged, with their kinds ("record not found", of kind not found, for
// a Get without a row, "Error %d (%s): %s" for the server's own); a stored
// hosts or rules value that is not JSON fails the read. The store keeps no
// state; it is safe for concurrent use.
class Service {
 public:
  // A store without a database, to be assigned one before use.
  Service() = default;
  // A store on `database`, which outlives it.
  explicit Service(db::Database* database) : db_(database) {}

  // Inserts a cluster; both time stamps are now, to the millisecond.
  boost::asio::awaitable<Result<model::Cluster>> Create(
      std::string name, std::string description, std::optional<std::vector<std::string>> hosts,
      model::Rule rules);
  boost::asio::awaitable<Result<model::Cluster>> Get(std::uint64_t id);
  // Page `page` of `per_page` rows (offset per_page * (page - 1), pages below 1
  // being the first); a negative per_page means all rows, whatever the page.
  // Rows come in the database's order.
  boost::asio::awaitable<Result<Page>> List(std::int64_t page, std::int64_t per_page);
  // Writes the given fields of cluster `id` and sets its UpdatedAt to now, in
  // one statement: concurrent updates of different fields all take effect, and
  // an update racing a delete never brings the cluster back. "record not
  // found" when no row has the id.
  boost::asio::awaitable<Error> Update(std::uint64_t id, Changes changes);
  // Writes a loaded and changed record back whole and sets its UpdatedAt (a
  // record with ID 0 is inserted). "record not found", and nothing written,
  // when its row is gone.
  boost::asio::awaitable<Error> Save(model::Cluster& cluster);
  // Deleting an id without a row is not an error.
  boost::asio::awaitable<Error> Delete(std::uint64_t id);

 private:
  db::Database& GetDB() const;
  boost::asio::awaitable<Error> Insert(model::Cluster& cluster);

  db::Database* db_ = nullptr;
};

// True for a write refused because of a value it was given (an error of kind
// invalid input): a text too long for its column or not valid in the column's
// character set, or a value larger than the server takes in one packet. The
// request, not the database, is at fault.
bool IsRefusedValue(const Error& err);

}  // namespace morla::cluster
