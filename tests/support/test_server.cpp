#include "tests/support/test_server.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/net.h"

namespace morla::test {

Result<std::unique_ptr<TestServer>> TestServer::Create(bool with_database) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->config.server_port = FreePort();
  s->config.rpc_port = FreePort();
  s->config.agent_port = FreePort();
  const std::filesystem::path logs = s->dir / "workflow-logs";
  std::filesystem::create_directories(logs);
  s->config.workflow_log_dir = logs.string();
  if (with_database) {
    auto db = TestDatabase::Create("morla_e2e");
    if (db.err) return {nullptr, db.err};
    s->database = std::move(db.value);
    s->config.mysql = s->database->Env();
  }
  return {std::move(s), {}};
}

Error TestServer::Start() {
  dir.WriteFile("config.yaml", config.Render());
  auto p = ServerProcess::Start(dir.Path());
  if (p.err) return p.err;
  process = std::move(p.value);
  return {};
}

Error TestServer::StartServing(AgentListener agent) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    if (Error err = Start()) return err;
    // The HTTP port is bound last; a server that cannot bind it ends at once. A port
    // that answers counts only when this server holds it: another test's server may
    // have taken the port between FreePort and this start.
    bool http = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!http && process->Running() && std::chrono::steady_clock::now() < deadline) {
      http = WaitForPort(config.server_port, std::chrono::milliseconds(100)) &&
             ProcessListensOn(process->Pid(), config.server_port);
    }
    // The agent listener is set up before the HTTP server: once HTTP answers, the log
    // tells whether it listens. It is not probed, so no test sees a stray agent.
    const std::string out = process->Stdout() + process->Stderr();
    const bool rpc_failed = agent == AgentListener::kRequired &&
                            out.find("failed to start client RPC server") != std::string::npos;
    if (http && !rpc_failed && process->Running()) return {};
    const bool port_taken =
        rpc_failed || out.find("failed to start HTTP server") != std::string::npos;
    if (!port_taken || attempt == kAttempts) {
      return Error("server did not come up (attempt " + std::to_string(attempt) + "):\n" + out);
    }
    process.reset();
    config.server_port = FreePort();
    if (agent == AgentListener::kRequired) config.rpc_port = FreePort();
  }
}

}  // namespace morla::test
