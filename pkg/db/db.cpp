#include "pkg/db/db.h"

#include <algorithm>
#include <source_location>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/db/console_log.h"
#include "pkg/logger/logger.h"

namespace morla::db {

Options OptionsFromConfig(const config::MySQLConfig& mysql) {
  Options o;
  o.host = mysql.Host;
  o.port = mysql.Port;
  o.user = mysql.User;
  o.password = mysql.Password;
  o.database = mysql.DBName;
  o.max_idle = 10;
  o.max_open = 100;
  o.max_lifetime = std::chrono::seconds(3600);
  // Beyond 2^30 s a limit means none to the client library as well.
  auto seconds = [](std::int64_t s) {
    return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, std::int64_t{1} << 30));
  };
  o.connect_timeout = seconds(mysql.ConnectTimeout);
  o.read_timeout = seconds(mysql.ReadTimeout);
  o.write_timeout = seconds(mysql.WriteTimeout);
  // Statements mostly wait on the database server, so a few threads per core keep it
  // busy; more threads only add context switches to every statement's two hand-offs
  // (measured: 100 threads ran the point select at about half the rate of 8 on 2 cores).
  // Callers beyond them wait without holding a thread, as callers beyond max_open do.
  o.workers = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return o;
}

std::unique_ptr<Database> Init(const Options& o) {
  const auto where = std::source_location::current();
  auto opened = Database::Open(o);
  if (opened.err) {
    ConsoleLog(o.log_fd, o.slow_threshold)
        .LayerError(where, "failed to initialize database, got error " + opened.err.Text());
    logger::StdFatal("failed to connect database: " + opened.err.Text());
  }
  return std::move(opened.value);
}

}  // namespace morla::db
