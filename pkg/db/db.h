#pragma once

#include <memory>

#include "pkg/db/database.h"
#include "pkg/db/options.h"

namespace morla::config {
struct MySQLConfig;
}

namespace morla::db {

// The connection settings of the configuration's MySQL section, with the pool
// limits of the server: 10 idle, 100 open, one hour per connection.
Options OptionsFromConfig(const config::MySQLConfig& mysql);

// Opens the server's database with the given options. Returns only on
// success. On failure it writes the layer's entry "failed to initialize
// database, got error ..." to its console log, then "failed to connect
// database: " and the error through the standard logging channel, and ends the
// process with status 1. The entry names this call into the layer as its
// source position.
std::unique_ptr<Database> Init(const Options& options);

}  // namespace morla::db
