// Load program for the cluster API: starts the real morla-server on a fresh database of
// the test MySQL server (MORLA_TEST_MYSQL_*), stores clusters through the API, and
//
//  1. drives GET /api/clusters/:id with wrk (-t2 -c64) over a spread of ids;
//  2. runs the same point select directly with MariaDB Connector/C from 64 threads, one
//     connection each, prepared once and executed in a loop (the practical limit of the
//     database for that statement on this machine);
//  3. fills the table to 10,000 clusters and drives GET /api/clusters?page=P&per_page=100
//     with wrk over all 100 pages.
//
//   cluster_load [seconds]      (default 10 per run)
//
// Prints requests per second of each run and the ratio of (1) to (2).
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using namespace morla;
using Clock = std::chrono::steady_clock;

// Used both for wrk's -c option and for the number of threads in Direct, so the API and the
// database are compared at the same concurrency.
constexpr int kConnections = 64;
// Upper bound of the ids asked for by both the Lua script and DirectWorker. Both count on the
// fresh table holding ids 1 to 1000 without gaps.
constexpr int kPointClusters = 1000;
constexpr int kListClusters = 10000;

std::string ClusterBody(int i) {
  return R"({"name":"cluster-)" + std::to_string(i) +
         R"(","description":"production services of team )" + std::to_string(i % 37) +
         R"(","hosts":["10.0.)" + std::to_string(i % 250) + R"(.1","10.0.)" +
         std::to_string(i % 250) + R"(.2","10.0.)" + std::to_string(i % 250) +
         R"(.3"],"rules":{"pids":[1,)" + std::to_string(i) +
         R"(],"cmd_line_rules":[{"process_name":"java","arg_keyword":"-jar"},{"process_name":"nginx"}]}})";
}

// Stores the half-open range [from, to) one request at a time over a single connection. It stops
// at the first failure and leaves the clusters already created in place.
bool CreateClusters(int port, int from, int to) {
  test::HttpConnection conn;
  if (Error err = conn.Connect("127.0.0.1", port)) {
    std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
    return false;
  }
  for (int i = from; i < to; ++i) {
    auto r = conn.Request("POST", "/api/clusters", ClusterBody(i),
                          {{"Content-Type", "application/json"}});
    if (r.err || r.value.status != 200) {
      std::fprintf(stderr, "create %d: %s %s\n", i, r.err.Text().c_str(), r.value.body.c_str());
      return false;
    }
  }
  return true;
}

// Runs wrk with a Lua script that spreads the requests over `paths`; returns requests
// per second, or 0 on failure. The wrk summary goes to stdout as it is.
double Wrk(int port, const std::string& script, int seconds) {
  // The 2>&1 puts wrk's error output into the same pipe, so a failed start is printed with the
  // rest and then yields 0 because no rate is found.
  const std::string cmd = "wrk -t2 -c" + std::to_string(kConnections) + " -d" +
                          std::to_string(seconds) + "s --latency -s " + script +
                          " http://127.0.0.1:" + std::to_string(port) + " 2>&1";
  std::printf("$ %s\n", cmd.c_str());
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::fputs(out.c_str(), stdout);
  std::smatch m;
  // Error answers can be cheaper than real ones, so a run containing them would report a
  // misleading rate. It counts as failed instead.
  if (out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw answers other than 200\n");
    return 0;
  }
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return 0;
  return std::atof(m[1].str().c_str());
}

std::string WriteScript(const test::TempDir& dir, const std::string& name,
                        const std::string& path_expr) {
  // path_expr is Lua source, not a finished path: it is evaluated again for each request, which is
  // what varies the id or page. The fixed seed makes runs repeatable.
  const std::string lua =
      "math.randomseed(7)\nrequest = function()\n  return wrk.format(\"GET\", " + path_expr +
      ")\nend\n";
  return dir.WriteFile(name, lua).string();
}

// One thread's share of the direct point selects.
void DirectWorker(const test::MySQLEnv& env, const std::atomic<bool>& stop,
                  std::atomic<std::int64_t>& done, std::atomic<bool>& failed, unsigned seed) {
  MYSQL* m = mysql_init(nullptr);
  // Forces TCP, since the client library would otherwise use a Unix socket for the host name
  // localhost.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, env.host.c_str(), env.user.c_str(), env.password.c_str(),
                          env.db.c_str(), static_cast<unsigned>(env.port), nullptr, 0)) {
    std::fprintf(stderr, "direct connect: %s\n", mysql_error(m));
    failed = true;
    mysql_close(m);
    return;
  }
  const char* sql =
      "SELECT `id`,`name`,`description`,`hosts`,`rules`,`created_at`,`updated_at` FROM "
      "`clusters` WHERE `clusters`.`id` = ? ORDER BY `clusters`.`id` LIMIT 1";
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) {
    std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(stmt));
    failed = true;
    return;
  }
  // The statement is bound to this variable's address once. Each execute reads its current value,
  // so the loop only has to assign a new id.
  unsigned long long id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  param.is_unsigned = 1;
  mysql_stmt_bind_param(stmt, &param);

  unsigned long long out_id = 0;
  // Buffers for name, description, hosts and rules. The values ClusterBody produces are far
  // shorter than 1024 bytes; longer test data needs larger buffers.
  char text[4][1024];
  unsigned long lengths[7]{};
  my_bool nulls[7]{};
  MYSQL_TIME times[2]{};
  // Entries follow the order of the SELECT list: 0 is the id, 1 to 4 the text columns, 5 and 6 the
  // two timestamps. Changing the column list means changing these indexes too.
  MYSQL_BIND cols[7]{};
  cols[0].buffer_type = MYSQL_TYPE_LONGLONG;
  cols[0].buffer = &out_id;
  cols[0].is_unsigned = 1;
  for (int i = 0; i < 4; ++i) {
    cols[1 + i].buffer_type = MYSQL_TYPE_STRING;
    cols[1 + i].buffer = text[i];
    cols[1 + i].buffer_length = sizeof text[i];
  }
  for (int i = 0; i < 2; ++i) {
    cols[5 + i].buffer_type = MYSQL_TYPE_DATETIME;
    cols[5 + i].buffer = &times[i];
  }
  for (int i = 0; i < 7; ++i) {
    cols[i].length = &lengths[i];
    cols[i].is_null = &nulls[i];
  }
  mysql_stmt_bind_result(stmt, cols);

  std::int64_t n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    // A linear congruential step; unsigned overflow wraps by definition. The low bits of such a
    // generator repeat quickly, so they are shifted away. Seed 1 becomes 1103527590, shifted
    // 4310654, modulo 1000 is 654, so id 655.
    seed = seed * 1103515245u + 12345u;
    id = 1 + (seed >> 8) % kPointClusters;
    if (mysql_stmt_execute(stmt) != 0) {
      std::fprintf(stderr, "execute: %s\n", mysql_stmt_error(stmt));
      failed = true;
      break;
    }
    // Fetching until no row is left completes the result before the next execute. A count other
    // than one means the id was not stored, which fails the whole run.
    int rows = 0;
    while (mysql_stmt_fetch(stmt) == 0) ++rows;
    mysql_stmt_free_result(stmt);
    if (rows != 1) {
      failed = true;
      break;
    }
    ++n;
  }
  // Added once at the end, so the threads do not contend for the shared counter during the
  // measurement.
  done += n;
  mysql_stmt_close(stmt);
  mysql_close(m);
}

// The clock starts before the threads do, so connecting and preparing count towards the elapsed
// time. One failed worker makes the result 0.
double Direct(const test::MySQLEnv& env, int seconds) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<std::int64_t> done{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back(DirectWorker, std::cref(env), std::cref(stop), std::ref(done),
                         std::ref(failed), static_cast<unsigned>(i + 1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 0;
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Done before any thread exists, because the implicit initialisation inside mysql_init is not
  // thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  auto created = test::TestServer::Create();
  if (created.err) {
    std::fprintf(stderr, "%s\n", created.err.Text().c_str());
    return 1;
  }
  test::TestServer& s = *created.value;
  s.config.log_level = "error";
  if (Error err = s.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  const int port = s.config.server_port;
  if (!test::WaitForPort(port)) {
    std::fprintf(stderr, "server did not listen:\n%s\n", s.process->Stdout().c_str());
    return 1;
  }
  // The request log line per request goes to a file, not a terminal.
  if (!CreateClusters(port, 0, kPointClusters)) return 1;

  const std::string point =
      WriteScript(s.dir, "point.lua",
                  "\"/api/clusters/\" .. math.random(1, " + std::to_string(kPointClusters) + ")");
  std::printf("== GET /api/clusters/:id over %d stored clusters ==\n", kPointClusters);
  // Runs before the table grows, so the API and the direct selects both work on the same 1,000
  // rows.
  const double api = Wrk(port, point, seconds);
  std::printf("== the same point select, direct, %d connections ==\n", kConnections);
  const double direct = Direct(s.config.mysql, seconds);
  std::printf("direct: %.0f selects/s\n", direct);

  // Continues from index 1000, which brings the total to 10,000 without repeating a name.
  if (!CreateClusters(port, kPointClusters, kListClusters)) return 1;
  const std::string list = WriteScript(s.dir, "list.lua",
                                       "\"/api/clusters?per_page=100&page=\" .. math.random(1, " +
                                           std::to_string(kListClusters / 100) + ")");
  std::printf("== GET /api/clusters?per_page=100 over %d stored clusters ==\n", kListClusters);
  const double listed = Wrk(port, list, seconds);

  std::printf(
      "\nRESULT point-api %.0f req/s, point-direct %.0f selects/s, ratio %.2f; "
      "list-100-of-10000 %.0f req/s\n",
      api, direct, direct > 0 ? api / direct : 0.0, listed);
  // A rate of 0 marks a failed run, so the exit status is 0 only when all three produced a figure.
  return api > 0 && direct > 0 && listed > 0 ? 0 : 1;
}
