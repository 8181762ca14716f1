// The morla-ops server: brings the services up in a fixed order on one io_context run by
// a small thread pool, then waits for SIGINT or SIGTERM and stops in an orderly way.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "cli/server/http/server.h"
#include "cli/server/service/client/manager.h"
#include "cli/server/service/cluster/migrate.h"
#include "cli/server/service/diagnosis/diagnosis.h"
#include "pkg/config/config.h"
#include "pkg/db/db.h"
#include "pkg/logger/logger.h"

namespace {

namespace asio = boost::asio;
using namespace morla;

// Thousands of agents each hold a socket: lift the soft open-files limit to the hard one.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger::Debugf("open files limit stays at %d: %s", static_cast<long long>(before),
                   std::strerror(errno));
  }
}

// The HTTP task: serves until StopServer ends it; any other end of serving
// (address in use, no permission) ends the process.
asio::awaitable<void> ServeHTTP() {
  Error err = co_await http::RunServer();
  if (err) logger::Fatal("failed to start HTTP server: ", err.Text());
}

unsigned PoolSize() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// Runs the io_context on `n` threads until it is stopped.
std::vector<std::thread> StartPool(asio::io_context& ioc, unsigned n) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  return threads;
}

// Catches SIGINT and SIGTERM from now on. The first one fulfils the returned future;
// later ones are caught and dropped, so they neither end the process nor cut the stop short.
class StopSignals {
 public:
  explicit StopSignals(asio::io_context& ioc) : signals_(ioc, SIGINT, SIGTERM) { Arm(); }
  int Wait() { return first_.get_future().get(); }

 private:
  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      if (!fired_) {
        fired_ = true;
        first_.set_value(signo);
      }
      Arm();
    });
  }

  asio::signal_set signals_;
  std::promise<int> first_;
  bool fired_ = false;  // touched only by the signal handler, which never runs concurrently
};

}  // namespace

int main() {
  std::fputs("starting morla-ops server...\n", stdout);
  std::fflush(stdout);

  config::InitConfig();
  const config::Config& cfg = config::GlobalConfig();
  logger::Init(cfg.Log);
  RaiseOpenFilesLimit();

  // Every service runs its coroutines on this io_context; start functions take it.
  asio::io_context ioc(static_cast<int>(PoolSize()));
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool = StartPool(ioc, PoolSize());

  // Database connection and migration.
  db::Init();
  if (Error err = cluster::AutoMigrate(*db::DB)) {
    logger::Fatal("failed to migrate database: ", err.Text());
  }

  // Diagnosis watcher.
  if (Error err = diagnosis::StartDiagnosisWatcher(
          ioc.get_executor(), {.max_line_bytes = cfg.Diagnosis.MaxLineBytes})) {
    logger::Error("failed to start diagnosis watcher: ", err);
  }
  logger::Info("start diagnosis watcher");

  // Agent listener.
  const std::int64_t rpc_port = cfg.Server.RpcPort == 0 ? 7071 : cfg.Server.RpcPort;
  client::Limits agent_limits;
  // Beyond 2^32 s (136 years) a time limit means none, and milliseconds would overflow.
  agent_limits.call_timeout =
      std::chrono::seconds(std::min<std::int64_t>(cfg.Rpc.CallTimeout, std::int64_t{1} << 32));
  agent_limits.max_frame_bytes = static_cast<std::uint64_t>(cfg.Rpc.MaxFrameBytes);
  agent_limits.max_conns_per_address = static_cast<std::size_t>(cfg.Rpc.MaxConnsPerAddress);
  if (Error err =
          client::GlobalManager().StartTCPServer(ioc.get_executor(), rpc_port, agent_limits)) {
    logger::Error("failed to start client RPC server: ", err);
  }

  // HTTP server.
  asio::co_spawn(ioc, ServeHTTP(), asio::detached);

  StopSignals signals(ioc);
  signals.Wait();

  logger::Info("shutting down...");

  // Stop the HTTP server.
  if (Error err = asio::co_spawn(ioc, http::StopServer(), asio::use_future).get()) {
    logger::Error("failed to stop HTTP server: ", err);
  }

  logger::Info("morla-ops server stopped.");

  // The agent listener and connections, the watcher and the database pool are not closed:
  // they end with the process. Leave without running destructors under the pool threads.
  ioc.stop();
  for (std::thread& t : pool) t.detach();
  std::fflush(nullptr);
  std::_Exit(0);
}
