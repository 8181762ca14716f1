#include "cli/server/app/app.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/server/app/routes.h"
#include "cli/server/http/handler/workflow.h"
#include "cli/server/service/cluster/migrate.h"
#include "cli/server/webpage/webpage.h"
#include "morla_version.h"
#include "pkg/db/db.h"
#include "pkg/logger/logger.h"

namespace morla::app {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultRpcPort = 7071;

unsigned PoolSize() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The HTTP task: serves until Stop ends it; any other end of serving (address in
// use, no permission) ends the process.
asio::awaitable<void> ServeHttp(http::HttpServer* server) {
  Error err = co_await server->Run();
  if (err) logger::Fatal("failed to start HTTP server: ", err.Text());
}

}  // namespace

agents::Limits AgentLimits(const config::RpcConfig& rpc) {
  agents::Limits limits;
  // Beyond 2^32 s (136 years) a time limit means none, and milliseconds would overflow.
  limits.call_timeout =
      std::chrono::seconds(std::min<std::int64_t>(rpc.CallTimeout, std::int64_t{1} << 32));
  limits.max_frame_bytes = static_cast<std::uint64_t>(rpc.MaxFrameBytes);
  limits.max_conns_per_address = static_cast<std::size_t>(rpc.MaxConnsPerAddress);
  return limits;
}

App::App(config::Config config) : config_(std::move(config)), ioc_(static_cast<int>(PoolSize())) {}

App::~App() { Stop(); }

void App::StartThreads(unsigned n) {
  work_.emplace(ioc_.get_executor());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      ioc_.run();
      std::lock_guard lock(threads_mu_);
      ++threads_done_;
      threads_cv_.notify_all();
    });
  }
}

void App::StopThreads() {
  // The components have stopped, so the io_context runs out of work once the
  // tasks still running have ended; those that outlast the grace (a request
  // past the drain, an idle connection's timer) are cut off.
  work_.reset();
  {
    std::unique_lock lock(threads_mu_);
    threads_cv_.wait_for(lock, kThreadsGrace, [this] { return threads_done_ == threads_.size(); });
  }
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void App::Start() {
  // The TLS and authentication settings are read, but this server does not
  // enforce them yet: running as if they held would leave open what the
  // operator meant to close.
  if (!config_.Server.Tls.CertFile.empty() || !config_.Rpc.Tls.CertFile.empty() ||
      config_.Auth.Enabled()) {
    logger::Fatal("failed to start: ",
                  "server.tls, rpc.tls and auth are not supported by this version yet; remove "
                  "them from the configuration");
  }
  StartThreads(PoolSize());
  const auto ex = ioc_.get_executor();

  // Database connection and migration.
  db_ = db::Init(db::OptionsFromConfig(config_.MySQL));
  if (Error err = cluster::AutoMigrate(*db_)) {
    logger::Fatal("failed to migrate database: ", err.Text());
  }
  clusters_ = std::make_unique<cluster::Service>(db_.get());

  // Diagnosis index and watcher.
  diagnosis_ = std::make_unique<diagnosis::Service>(diagnosis::Options{
      .dir = config_.WorkflowLogDir, .max_line_bytes = config_.Diagnosis.MaxLineBytes});
  if (Error err = diagnosis_->Start(ex)) {
    logger::Error("failed to start diagnosis watcher: ", err);
  }
  logger::Info("start diagnosis watcher");
  file_reads_ = std::make_unique<asio::thread_pool>(2);

  // Agent registry and listener.
  agents_ = std::make_unique<agents::Registry>();
  const std::int64_t rpc_port =
      config_.Server.RpcPort == 0 ? kDefaultRpcPort : config_.Server.RpcPort;
  if (Error err = agents_->StartTCPServer(ex, rpc_port, AgentLimits(config_.Rpc))) {
    logger::Error("failed to start client RPC server: ", err);
  }

  topology_ = std::make_unique<topology::Builder>(*agents_);
  workflows_ = std::make_unique<proxy::WorkflowProxy>(handler::WorkflowProxyOptionsFrom(config_));

  // HTTP server.
  cluster_api_ = std::make_unique<handler::ClusterApi>(*clusters_);
  scan_api_ = std::make_unique<handler::ClusterScanApi>(*clusters_, *agents_);
  topology_api_ = std::make_unique<handler::TopologyApi>(*clusters_, *topology_);
  agent_api_ = std::make_unique<handler::AgentApi>(*agents_);
  diagnosis_api_ =
      std::make_unique<handler::DiagnosisApi>(*diagnosis_, file_reads_->get_executor());
  auto web = webpage::GetWebFS();
  if (web.err) {
    logger::Fatal("failed to start HTTP server: ", "failed to load web assets: " + web.err.Text());
  }
  http_ = std::make_unique<http::HttpServer>(
      ex, std::move(web.value),
      http::ServerOptions{config_.Server.Host, config_.Server.Port,
                          http::LimitsFromConfig(config_.Server)});
  metrics_api_ = std::make_unique<handler::MetricsApi>(metrics_);
  ready_api_ = std::make_unique<handler::ReadyApi>(*db_);
  RegisterRoutes(http_->Routes(), http_->Web(),
                 Apis{*cluster_api_, *scan_api_, *topology_api_, *agent_api_, *diagnosis_api_,
                      *workflows_, metrics_api_.get(), ready_api_.get()});
  AddComponentMetrics();
  request_metrics_ = std::make_unique<http::RequestMetrics>(metrics_, http_->Routes().Patterns());
  http_->SetRequestMetrics(request_metrics_.get());
  asio::co_spawn(ioc_, ServeHttp(http_.get()), asio::detached);
}

void App::AddComponentMetrics() {
  metrics::AddProcessMetrics(metrics_);
  metrics_
      .AddGaugeFamily("morla_build_info", "The running version; the value is always 1.",
                      {"version"})
      .With({kVersion})
      .Set(1);
  const agents::Registry* agents = agents_.get();
  metrics_.AddCallback("morla_agents_connected", "Agents registered now.", false,
                       [agents] { return static_cast<double>(agents->ConnectedCount()); });
  const db::Database* db = db_.get();
  metrics_.AddCallback("morla_db_connections_open", "Database connections open, idle or in use.",
                       false, [db] { return static_cast<double>(db->Stats().open); });
  metrics_.AddCallback("morla_db_connections_in_use", "Database connections running a statement.",
                       false, [db] {
                         const db::PoolStats s = db->Stats();
                         return static_cast<double>(s.open - s.idle);
                       });
  metrics_.AddCallback("morla_db_connections_opened_total", "Database connections opened.", true,
                       [db] { return static_cast<double>(db->Stats().opened); });
  metrics_.AddCallback("morla_db_connections_closed_total",
                       "Database connections closed (broken, expired, over the idle limit).", true,
                       [db] { return static_cast<double>(db->Stats().closed); });
  const diagnosis::Service* diagnosis = diagnosis_.get();
  metrics_.AddCallback("morla_diagnosis_index_entries", "Workflow runs in the diagnosis index.",
                       false, [diagnosis] { return static_cast<double>(diagnosis->IndexSize()); });
  const http::HttpServer* server = http_.get();
  metrics_.AddCallback("morla_http_connections_open", "HTTP connections open.", false,
                       [server] { return static_cast<double>(server->OpenConnections()); });
}

void App::Stop(std::chrono::steady_clock::duration http_deadline) {
  if (stopped_) return;
  stopped_ = true;
  if (threads_.empty()) return;  // never started

  if (http_) {
    Error err = asio::co_spawn(ioc_, http_->Stop(http_deadline), asio::use_future).get();
    if (err) logger::Error("failed to stop HTTP server: ", err);
  }
  if (workflows_) workflows_->Stop();
  if (diagnosis_) diagnosis_->Stop();
  if (agents_) agents_->Stop();
  StopThreads();
  if (file_reads_) file_reads_->join();
  db_.reset();
}

}  // namespace morla::app
