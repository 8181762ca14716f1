// morla-agent: the host agent of morla-ops. See HelpText for its flags.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/agent/agent.h"
#include "cli/agent/options.h"
#include "cli/agent/tls_link.h"
#include "morla_version.h"
#include "pkg/logger/logger.h"

namespace {

void OnSignal(std::shared_ptr<morla::agent::Agent> agent, boost::asio::signal_set& signals,
              const boost::system::error_code& ec, int) {
  if (ec) return;
  morla::logger::Info("Stopping on signal");
  agent->Stop();
  // A second signal ends the process at once.
  signals.async_wait([](const boost::system::error_code& ec2, int) {
    if (!ec2) std::_Exit(1);
  });
}

// Runs the agent; when it has stopped, releases the signal wait so that the
// event loop runs out.
boost::asio::awaitable<void> RunUntilStopped(std::shared_ptr<morla::agent::Agent> agent,
                                             boost::asio::signal_set* signals, int* status) {
  try {
    co_await morla::agent::Agent::Run(agent);
  } catch (const std::exception& e) {
    morla::logger::Error("Agent failed: ", e.what());
    *status = 1;
  }
  signals->cancel();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = morla::agent::ParseOptions(argc, argv);
  if (parsed.err) {
    std::fprintf(stderr, "morla-agent: %s\n", parsed.err.Text().c_str());
    return 2;
  }
  if (parsed.value.help) {
    std::fputs(morla::agent::HelpText("morla-agent").c_str(), stdout);
    return 0;
  }
  if (parsed.value.version) {
    std::printf("morla-agent %.*s\n", static_cast<int>(morla::kVersion.size()),
                morla::kVersion.data());
    return 0;
  }
  const auto& options = parsed.value.options;
  // TLS files that cannot be used stop the agent at once, not at every reconnect.
  if (options.tls.Enabled()) {
    auto ctx = morla::agent::MakeClientContext(options.tls);
    if (ctx.err) {
      std::fprintf(stderr, "morla-agent: %s\n", ctx.err.Text().c_str());
      return 2;
    }
  }
  morla::logger::Init({options.log_level, -1});
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io(1);
  auto agent = morla::agent::Agent::Create(io.get_executor(), options);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([agent, &signals](const boost::system::error_code& ec, int sig) {
    OnSignal(agent, signals, ec, sig);
  });
  int status = 0;
  boost::asio::co_spawn(io, RunUntilStopped(agent, &signals, &status), boost::asio::detached);
  io.run();
  return status;
}
