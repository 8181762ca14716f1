// The morla-ops server: brings the components up in a fixed order on one io_context run
// by a small thread pool, then waits for SIGINT or SIGTERM, stops them in the reverse
// order and returns.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/server/app/app.h"
#include "morla_version.h"
#include "pkg/config/config.h"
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

// Catches SIGINT and SIGTERM from now on, on an io_context of its own that only
// Wait runs. The first one ends Wait; later ones stay caught, and are dropped, for
// as long as the object lives, so they neither end the process nor cut the stop short.
class StopSignals {
 public:
  StopSignals() : signals_(ioc_, SIGINT, SIGTERM) {}
  int Wait() {
    int first = 0;
    while (first == 0) {
      signals_.async_wait([&first](const boost::system::error_code& ec, int signo) {
        if (!ec) first = signo;
      });
      ioc_.restart();
      ioc_.run();
    }
    return first;
  }

 private:
  asio::io_context ioc_{1};
  asio::signal_set signals_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("morla-server %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  std::fputs("starting morla-ops server...\n", stdout);
  std::fflush(stdout);

  const config::Config cfg = config::InitConfig();
  logger::Init(cfg.Log);
  RaiseOpenFilesLimit();

  // Every component, owned in dependency order; each runs its tasks on the App's
  // io_context.
  app::App app(cfg);
  app.Start();

  StopSignals signals;
  signals.Wait();

  logger::Info("shutting down...");
  app.Stop();
  logger::Info("morla-ops server stopped.");
  return 0;
}
