#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkg/db/database.h"
#include "pkg/db/migrate.h"
#include "pkg/errors/error.h"

namespace morla::cluster {

// The `clusters` table for a server of that version: datetime(3) time
// columns, or plain datetime on servers without fractional seconds.
db::TableDef ClusterTable(std::string_view server_version);

// Creates or aligns the `clusters` table.
boost::asio::awaitable<Error> Migrate(db::Database& database);
// The same, blocking; for start-up, before the server's io_context runs.
Error AutoMigrate(db::Database& database);

}  // namespace morla::cluster
