/*
 * Builds the server's components from the configuration, runs them on one io_context with a small
 * thread pool, and takes them down again. Start creates them in order of dependency, since later
 * ones hold references or raw pointers to earlier ones, and lets HTTP requests in last. Metrics
 * come in two parts: event metrics exist before the components that are handed pointers to them,
 * and callback metrics come after the components they read. Stop ends the components while the
 * threads still run, because their shutdown coroutines need those threads, and releases the
 * database at the end.
 */
#include "cli/server/app/app.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/server/app/routes.h"
#include "cli/server/http/handler/workflow.h"
#include "cli/server/service/cluster/migrate.h"
#include "cli/server/webpage/webpage.h"
#include "morla_version.h"
#include "pkg/db/db.h"
#include "pkg/logger/logger.h"
#include "pkg/tls/server_context.h"

namespace morla::app {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultRpcPort = 7071;

// hardware_concurrency may return 0 when the count is unknown, which gives 2 threads; 16 cores
// give 4.
unsigned PoolSize() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The HTTP task: serves until Stop ends it; any other end of serving (address in
// use, no permission) ends the process.
asio::awaitable<void> ServeHttp(http::HttpServer* server) {
  Error err = co_await server->Run();
  if (err) logger::Fatal("failed to start HTTP server: ", err.Text());
}

}  // namespace

// Translates the configured users, tokens and limits for the Authenticator. A role that ParseRole
// does not recognise becomes kViewer instead of failing here.
auth::AuthOptions AuthOptionsFrom(const config::AuthConfig& a) {
  auth::AuthOptions o;
  for (const config::AuthUser& u : a.Users) {
    o.users.push_back(
        auth::User{u.Name, u.PasswordHash, auth::ParseRole(u.Role).value_or(auth::Role::kViewer)});
  }
  for (const config::AuthToken& t : a.Tokens) {
    o.tokens.push_back(
        auth::Token{t.Name, t.Sha256, auth::ParseRole(t.Role).value_or(auth::Role::kViewer)});
  }
  // Beyond 2^32 s (136 years) a time limit means none.
  o.sessions.idle_timeout =
      std::chrono::seconds(std::min<std::int64_t>(a.SessionIdleTimeout, std::int64_t{1} << 32));
  o.sessions.max_sessions = static_cast<std::size_t>(a.MaxSessions);
  o.login_limit.attempts_per_minute = a.LoginAttemptsPerMinute;
  return o;
}

// Returns the text to log at start, or an empty string when the HTTP host is a loopback address or
// when HTTP TLS, authentication and agent TLS are all on. Names are not resolved: apart from
// "localhost", a host that is not a literal address counts as reachable from outside, and so does
// an empty one, which the text shows as 0.0.0.0.
std::string ExposureWarning(const config::Config& config) {
  const std::string& host = config.Server.Host;
  bool loopback = host == "localhost";
  if (!loopback && !host.empty()) {
    boost::system::error_code ec;
    const asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
      loopback = a.is_loopback() ||
                 (a.is_v6() && a.to_v6().is_v4_mapped() &&
                  asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
    }
  }
  if (loopback) return {};
  const bool tls = !config.Server.Tls.CertFile.empty();
  const bool auth = config.Auth.Enabled();
  const bool rpc_tls = !config.Rpc.Tls.CertFile.empty();
  if (tls && auth && rpc_tls) return {};

  std::string text = "HTTP server listens on ";
  // An IPv6 host gets brackets to keep its colons apart from the port's: "::" with port 8080 reads
  // "[::]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  text += host.empty() ? "0.0.0.0" : v6 ? "[" + host + "]" : host;
  text += ":" + std::to_string(config.Server.Port);
  if (!tls && !auth) {
    text +=
        " without TLS and without authentication: anyone who reaches it can read and change "
        "everything";
  } else if (!auth) {
    text += " without authentication: anyone who reaches it can read and change everything";
  } else if (!tls) {
    text += " without TLS: passwords, tokens and session cookies cross the network readable";
  } else {
    // Reached only when the agent port lacks TLS, since all three being on has returned above; the
    // sentence therefore always goes on with ", but".
    text += " with TLS and authentication";
  }
  if (!rpc_tls) {
    const std::int64_t rpc_port =
        config.Server.RpcPort == 0 ? kDefaultRpcPort : config.Server.RpcPort;
    text += tls && auth ? ", but" : ";";
    text += " the agent port " + std::to_string(rpc_port) +
            " accepts agents without TLS: anyone who reaches it can register as a host";
  }
  return text;
}

// Gathers the cluster node's settings. Calls between servers get the same capped time limit as
// calls to agents, and the same HTTP limits as the public server.
peers::NodeOptions ClusterOptions(const config::Config& config) {
  const config::ClusterConfig& cluster = config.Cluster;
  peers::NodeOptions options;
  options.instance_id = cluster.InstanceId;
  options.advertise = cluster.Advertise;
  options.secret = cluster.Secret;
  options.lease = std::chrono::seconds(cluster.LeaseSeconds);
  options.renew = std::chrono::seconds(cluster.RenewSeconds);
  options.call_timeout = AgentLimits(config.Rpc).call_timeout;
  options.limits = http::LimitsFromConfig(config.Server);
  // The listen address: "host:port" or ":port"; by default the advertised port on
  // every address. The decoder has checked that both carry a port.
  const std::string& listen = cluster.Listen.empty() ? cluster.Advertise : cluster.Listen;
  const std::size_t colon = listen.rfind(':');
  std::string host = cluster.Listen.empty() ? std::string() : listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options.listen_host = host;
  // stoll throws when no number follows the colon, so this relies on the decoder's check.
  options.listen_port = std::stoll(listen.substr(colon + 1));
  return options;
}

agents::Limits AgentLimits(const config::RpcConfig& rpc) {
  agents::Limits limits;
  // Beyond 2^32 s (136 years) a time limit means none, and milliseconds would overflow.
  limits.call_timeout =
      std::chrono::seconds(std::min<std::int64_t>(rpc.CallTimeout, std::int64_t{1} << 32));
  limits.max_frame_bytes = static_cast<std::uint64_t>(rpc.MaxFrameBytes);
  limits.max_conns_per_address = static_cast<std::size_t>(rpc.MaxConnsPerAddress);
  return limits;
}

// The number given to ioc_ is a concurrency hint and matches the number of threads Start creates.
App::App(config::Config config) : config_(std::move(config)), ioc_(static_cast<int>(PoolSize())) {}

// Covers an App that was never stopped explicitly; after an earlier Stop this returns at once.
App::~App() { Stop(); }

// Starts n threads that all run the io_context. The work guard keeps run() from returning while no
// task is pending, which would end the threads before the first component starts.
void App::StartThreads(unsigned n) {
  work_.emplace(ioc_.get_executor());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      ioc_.run();
      // Each thread counts itself once run() has returned. StopThreads waits on this count because
      // std::thread has no join with a time limit.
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
  // After stop(), run() returns as soon as the handlers now executing finish, and the joins wait
  // for those. The lock has to be released by now: a thread still on its way out needs threads_mu_
  // to count itself.
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// Brings the server up and returns while it serves in the background. Failures without which it
// cannot work (authentication, certificates, migration, cluster mode, web assets) are fatal; a
// diagnosis watcher or agent listener that does not start is only logged, and the rest comes up
// without it.
void App::Start() {
  if (const std::string warning = ExposureWarning(config_); !warning.empty()) {
    logger::Warn(warning);
  }
  // With authentication off, authenticator_ and auth_work_ stay null, and AuthApi and Gate below
  // receive them that way.
  if (config_.Auth.Enabled()) {
    auto made = auth::Authenticator::Create(AuthOptionsFrom(config_.Auth));
    if (made.err) logger::Fatal("failed to start: ", "auth: " + made.err.Text());
    authenticator_ = std::move(made.value);
    // Work posted here runs on two threads of its own and does not hold up the io_context's
    // threads.
    auth_work_ = std::make_unique<asio::thread_pool>(2);
  }
  // HTTPS: the certificate and key must load now; later changes of the files
  // are picked up by new connections.
  std::shared_ptr<tls::ReloadingContext> http_tls;
  if (!config_.Server.Tls.CertFile.empty()) {
    auto made = tls::ReloadingContext::Create(
        tls::ServerFiles{config_.Server.Tls.CertFile, config_.Server.Tls.KeyFile, ""});
    if (made.err) logger::Fatal("failed to start: ", "server.tls: " + made.err.Text());
    http_tls = std::move(made.value);
  }
  // Mutual TLS on the agent port, likewise.
  agents::Limits agent_limits = AgentLimits(config_.Rpc);
  if (!config_.Rpc.Tls.CertFile.empty()) {
    auto made = tls::ReloadingContext::Create(tls::ServerFiles{
        config_.Rpc.Tls.CertFile, config_.Rpc.Tls.KeyFile, config_.Rpc.Tls.ClientCAFile});
    if (made.err) logger::Fatal("failed to start: ", "rpc.tls: " + made.err.Text());
    agent_limits.tls.context = std::move(made.value);
    agent_limits.tls.allow_any_address = config_.Rpc.Tls.AllowAnyAddress;
  }
  // From here on, tasks that components start run at once, alongside the rest of this method. What
  // comes before needs no threads, and Stop takes an empty threads_ to mean that nothing has to be
  // stopped.
  StartThreads(PoolSize());
  const auto ex = ioc_.get_executor();
  // Without the metrics page nothing is counted: every component gets no metrics.
  if (config_.Server.Metrics) AddEventMetrics();

  // Database connection and migration.
  db::Options db_options = db::OptionsFromConfig(config_.MySQL);
  // Null when metrics are off, like the other metrics pointers handed out below.
  db_options.metrics = db_metrics_.get();
  // Has to precede the services, the cluster node and the readiness check, which all receive a
  // reference to the database.
  db_ = db::Init(db_options);
  if (Error err = cluster::AutoMigrate(*db_)) {
    logger::Fatal("failed to migrate database: ", err.Text());
  }
  clusters_ = std::make_unique<cluster::Service>(db_.get());

  // Diagnosis index and watcher.
  diagnosis_ = std::make_unique<diagnosis::Service>(
      diagnosis::Options{.dir = config_.WorkflowLogDir,
                         .max_line_bytes = config_.Diagnosis.MaxLineBytes,
                         .watcher_errors = watcher_errors_});
  if (Error err = diagnosis_->Start(ex)) {
    logger::Error("failed to start diagnosis watcher: ", err);
  }
  logger::Info("start diagnosis watcher");
  // Gives DiagnosisApi an executor apart from the io_context, so that a slow file read does not
  // occupy one of its few threads.
  file_reads_ = std::make_unique<asio::thread_pool>(2);

  // Agent registry and listener.
  agents_ = std::make_unique<agents::Registry>(agent_metrics_.get());
  const std::int64_t rpc_port =
      config_.Server.RpcPort == 0 ? kDefaultRpcPort : config_.Server.RpcPort;
  // Several servers as one: the shared directory, the internal endpoint and the
  // forwarding of calls for hosts held by another server.
  if (config_.Cluster.Enabled()) {
    peers_ = peers::Node::Create(ex, *db_, *agents_, ClusterOptions(config_));
    if (Error err = peers_->Start()) logger::Fatal("failed to start cluster mode: ", err.Text());
    // The same node fills both roles. It is set before the agent listener opens, so no agent can
    // connect while the registry still lacks its link to the other servers.
    agents_->SetElsewhere(peers_, peers_);
  }
  if (Error err = agents_->StartTCPServer(ex, rpc_port, agent_limits)) {
    logger::Error("failed to start client RPC server: ", err);
  }

  topology_ = std::make_unique<topology::Builder>(*agents_, topology_metrics_.get());
  proxy::WorkflowProxyOptions proxy_options = handler::WorkflowProxyOptionsFrom(config_);
  proxy_options.metrics = proxy_metrics_.get();
  workflows_ = std::make_unique<proxy::WorkflowProxy>(std::move(proxy_options));

  // HTTP server.
  cluster_api_ = std::make_unique<handler::ClusterApi>(*clusters_);
  scan_api_ = std::make_unique<handler::ClusterScanApi>(*clusters_, *agents_, scan_metrics_.get());
  topology_api_ = std::make_unique<handler::TopologyApi>(*clusters_, *topology_);
  agent_api_ = std::make_unique<handler::AgentApi>(*agents_);
  diagnosis_api_ =
      std::make_unique<handler::DiagnosisApi>(*diagnosis_, file_reads_->get_executor());
  auto web = webpage::GetWebFS();
  if (web.err) {
    logger::Fatal("failed to start HTTP server: ", "failed to load web assets: " + web.err.Text());
  }
  // http_tls is moved away here and must not be read afterwards, which is why AuthApi below learns
  // from the configuration whether HTTPS is on. It is null when no certificate is configured.
  http_ = std::make_unique<http::HttpServer>(
      ex, std::move(web.value),
      http::ServerOptions{config_.Server.Host, config_.Server.Port,
                          http::LimitsFromConfig(config_.Server), std::move(http_tls)});
  if (config_.Server.Metrics) metrics_api_ = std::make_unique<handler::MetricsApi>(metrics_);
  ready_api_ = std::make_unique<handler::ReadyApi>(*db_);
  // An empty executor stands for authentication being off; there is no pool then to run anything
  // on.
  const asio::any_io_executor auth_work =
      auth_work_ ? asio::any_io_executor(auth_work_->get_executor()) : asio::any_io_executor();
  auth_api_ = std::make_unique<handler::AuthApi>(
      handler::AuthApiOptions{authenticator_, auth_work, !config_.Server.Tls.CertFile.empty()});
  gate_ = std::make_unique<http::Gate>(
      http::GateOptions{authenticator_, config_.Auth.PublicPaths, auth_work});
  // Optional parts go in as pointers, null when they are switched off: the metrics page without
  // Server.Metrics, and the gate when it is not enabled.
  RegisterRoutes(http_->Routes(), http_->Web(),
                 Apis{*cluster_api_, *scan_api_, *topology_api_, *agent_api_, *diagnosis_api_,
                      *workflows_, metrics_api_.get(), ready_api_.get(), auth_api_.get(),
                      gate_->Enabled() ? gate_.get() : nullptr});
  // Has to follow RegisterRoutes, because the request metrics are built from the registered
  // patterns, and the creation of every component the callbacks read.
  if (config_.Server.Metrics) {
    AddComponentMetrics();
    request_metrics_ = std::make_unique<http::RequestMetrics>(metrics_, http_->Routes().Patterns());
    http_->SetRequestMetrics(request_metrics_.get());
  }
  // Comes last so that the first request already finds routes, gate and metrics in place. The task
  // holds a plain pointer, so http_ must stay alive until the threads have ended.
  asio::co_spawn(ioc_, ServeHttp(http_.get()), asio::detached);
}

// Creates the metrics that components update themselves. It must run before those components are
// built, since they take the pointers at construction; if it is not called, the pointers stay
// null.
void App::AddEventMetrics() {
  agent_metrics_ = std::make_unique<agents::LinkMetrics>(metrics_);
  scan_metrics_ = std::make_unique<metrics::HostTaskMetrics>(metrics_, "scan", "Cluster scans");
  topology_metrics_ =
      std::make_unique<metrics::HostTaskMetrics>(metrics_, "topology_build", "Topology builds");
  db_metrics_ = std::make_unique<db::Metrics>(metrics_);
  watcher_errors_ = &metrics_.AddCounter(
      "morla_diagnosis_watcher_errors_total",
      "Errors of the workflow log directory's watcher (lost events, failed scans and reads).");
  proxy_metrics_ = std::make_unique<proxy::ProxyMetrics>(metrics_);
}

// Registers values that are read from the components when asked for. The callbacks capture raw
// pointers, so each component must exist by now and must not be replaced while metrics can still
// be read.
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
  // Stop resets db_ only after the threads have ended, so no request running on them can reach
  // this pointer too late.
  const db::Database* db = db_.get();
  metrics_.AddCallback("morla_db_connections_open", "Database connections open, idle or in use.",
                       false, [db] { return static_cast<double>(db->Stats().open); });
  metrics_.AddCallback("morla_db_connections_in_use", "Database connections running a statement.",
                       false, [db] {
                         // One snapshot supplies both numbers: 5 open and 3 idle give 2 in use.
                         // Two separate Stats() calls could see different moments and even give a
                         // negative result.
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

// Shuts everything down and blocks until that is done; a second call does nothing. It must not be
// called from one of the io_context's threads, as it waits for work they have to do and then joins
// them. The null checks cover parts that are switched off or that Start did not reach.
void App::Stop(std::chrono::steady_clock::duration http_deadline) {
  if (stopped_) return;
  stopped_ = true;
  if (threads_.empty()) return;  // never started

  if (http_) {
    // use_future turns the coroutine into a blocking wait. HTTP goes first, so that its requests
    // can finish while the components they use are still running.
    Error err = asio::co_spawn(ioc_, http_->Stop(http_deadline), asio::use_future).get();
    if (err) logger::Error("failed to stop HTTP server: ", err);
  }
  // The node stops in two steps around the agents: its serving side ends before the registry it
  // was created with, and the node itself after it, because the registry still refers to it
  // through SetElsewhere.
  if (peers_) asio::co_spawn(ioc_, peers_->StopServing(kThreadsGrace), asio::use_future).get();
  if (workflows_) workflows_->Stop();
  if (diagnosis_) diagnosis_->Stop();
  if (agents_) agents_->Stop();
  if (peers_) asio::co_spawn(ioc_, peers_->Stop(), asio::use_future).get();
  StopThreads();
  // The pools are joined after the io_context's threads, which could otherwise still post work to
  // them; join waits for what is already queued.
  if (file_reads_) file_reads_->join();
  if (auth_work_) auth_work_->join();
  // Released last, when neither a thread nor a pool is left that could run a statement.
  db_.reset();
}

}  // namespace morla::app
