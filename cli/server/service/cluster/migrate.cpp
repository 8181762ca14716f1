/*
 * Defines the `clusters` table and brings a database in line with it. The server version picks the
 * precision of the time columns, then the definition goes to the db layer. Column names here must
 * match the store's SQL.
 */
#include "cli/server/service/cluster/migrate.h"

#include "pkg/db/run_sync.h"

namespace morla::cluster {

db::TableDef ClusterTable(std::string_view server_version) {
  int time_precision = db::SupportsFractionalSeconds(server_version) ? 3 : 0;
  db::TableDef t;
  t.name = "clusters";

  db::ColumnDef id;
  id.name = "id";
  id.data_type = "bigint";
  id.is_unsigned = true;
  id.nullable = false;
  id.auto_increment = true;
  id.primary_key = true;

  db::ColumnDef name;
  name.name = "name";
  name.data_type = "varchar";
  name.size = 255;
  name.nullable = false;
  name.unique = true;

  db::ColumnDef description;
  description.name = "description";
  description.data_type = "varchar";
  description.size = 1024;

  db::ColumnDef hosts;
  hosts.name = "hosts";
  hosts.data_type = "longtext";

  db::ColumnDef rules = hosts;
  rules.name = "rules";

  db::ColumnDef created_at;
  created_at.name = "created_at";
  created_at.data_type = "datetime";
  created_at.precision = time_precision;
  // Makes the DDL spell out NULL: `datetime(3) NULL`, where description, equally nullable, gets a
  // bare `varchar(1024)`.
  created_at.explicit_null = true;

  db::ColumnDef updated_at = created_at;
  updated_at.name = "updated_at";

  t.columns = {id, name, description, hosts, rules, created_at, updated_at};
  return t;
}

boost::asio::awaitable<Error> Migrate(db::Database& database) {
  db::TableDef table = ClusterTable(database.ServerVersion());
  // A test expects this source path in the log entry of a failed statement, so keep the db call
  // here.
  co_return co_await db::AutoMigrate(database, std::move(table));
}

Error AutoMigrate(db::Database& database) { return db::RunSync(Migrate(database)); }

}  // namespace morla::cluster
