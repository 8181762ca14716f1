#include "tests/support/test_server.h"

#include <filesystem>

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

}  // namespace morla::test
