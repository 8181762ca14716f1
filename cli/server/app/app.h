#pragma once

// App: the server's components, built from the configuration and owned in
// dependency order, each bound to the ones it uses.
//
//   app::App app(cfg);
//   app.Start();  // the database, diagnosis, the agent link, HTTP
//   ...           // wait for a stop signal
//   app.Stop();   // the reverse order; returns once every thread has ended
//
// Nothing here is reached from elsewhere through a global: a component gets
// the ones it needs as constructor arguments.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/server/http/gate.h"
#include "cli/server/http/handler/agents.h"
#include "cli/server/http/handler/auth.h"
#include "cli/server/http/handler/cluster.h"
#include "cli/server/http/handler/cluster_scan.h"
#include "cli/server/http/handler/cluster_topology.h"
#include "cli/server/http/handler/diagnosis.h"
#include "cli/server/http/handler/metrics.h"
#include "cli/server/http/request_metrics.h"
#include "cli/server/http/server.h"
#include "cli/server/proxy/metrics.h"
#include "cli/server/proxy/workflow_proxy.h"
#include "cli/server/service/agents/metrics.h"
#include "cli/server/service/agents/registry.h"
#include "cli/server/service/cluster/service.h"
#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/peers/node.h"
#include "cli/server/service/topology/builder.h"
#include "pkg/auth/authenticator.h"
#include "pkg/config/config.h"
#include "pkg/db/database.h"
#include "pkg/db/metrics.h"
#include "pkg/metrics/metrics.h"

namespace morla::app {

// How long Stop lets the tasks still running finish once every component has
// stopped, before the io_context is stopped under them.
inline constexpr std::chrono::seconds kThreadsGrace{5};

class App {
 public:
  // Builds nothing yet: Start brings the components up.
  explicit App(config::Config config);
  // Stops what is still running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the io_context on a pool of threads and brings the components up in
  // order: the database (opened and migrated; a failure ends the process with
  // status 1), the diagnosis index and its watcher, the agent registry and its
  // listener (a failure of either is logged and start-up goes on), the
  // topology builder, the workflow proxy, the HTTP server with its routes (a
  // server that cannot serve ends the process). Call once.
  void Start();

  // Stops the components in reverse order: the HTTP server drains (up to
  // `http_deadline`; its failure is logged), the workflow proxy drops its idle
  // connections, the diagnosis watcher and the agent link close, then the
  // threads end (the tasks still running get
  // kThreadsGrace), the file-read pool and the database pool close. Returns
  // once every thread has been joined. Later calls do nothing.
  void Stop(std::chrono::steady_clock::duration http_deadline = http::kShutdownDeadline);

  // The components, for tools and tests; null before Start.
  http::HttpServer* Http() { return http_.get(); }
  agents::Registry* Agents() { return agents_.get(); }

 private:
  void StartThreads(unsigned n);
  // The metrics the components count into as things happen, made before them.
  void AddEventMetrics();
  // The metrics read from the components when the page is written.
  void AddComponentMetrics();
  void StopThreads();

  const config::Config config_;

  // The io_context first: everything below may hold I/O objects or tasks on it,
  // and is destroyed before it.
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  std::size_t threads_done_ = 0;
  bool stopped_ = false;

  // The metrics come before the components that count into them.
  metrics::Registry metrics_;
  std::unique_ptr<agents::LinkMetrics> agent_metrics_;
  std::unique_ptr<db::Metrics> db_metrics_;
  std::unique_ptr<metrics::HostTaskMetrics> scan_metrics_;
  std::unique_ptr<metrics::HostTaskMetrics> topology_metrics_;
  std::unique_ptr<proxy::ProxyMetrics> proxy_metrics_;
  metrics::Counter* watcher_errors_ = nullptr;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<agents::Registry> agents_;
  // This server as one of several (cluster settings); null when it runs alone.
  std::shared_ptr<peers::Node> peers_;
  std::unique_ptr<cluster::Service> clusters_;
  std::unique_ptr<diagnosis::Service> diagnosis_;
  // Detail reads parse log files, which can take a noticeable time for a large
  // run: they run here so that the I/O threads keep serving.
  std::unique_ptr<boost::asio::thread_pool> file_reads_;
  // Who may call the HTTP API; null with authentication off. Password checks
  // (bcrypt: logins, Basic credentials not seen yet) run on auth_work_, so that
  // the I/O threads keep serving.
  std::shared_ptr<auth::Authenticator> authenticator_;
  std::unique_ptr<boost::asio::thread_pool> auth_work_;
  std::unique_ptr<topology::Builder> topology_;
  std::unique_ptr<proxy::WorkflowProxy> workflows_;

  std::unique_ptr<handler::ClusterApi> cluster_api_;
  std::unique_ptr<handler::ClusterScanApi> scan_api_;
  std::unique_ptr<handler::TopologyApi> topology_api_;
  std::unique_ptr<handler::AgentApi> agent_api_;
  std::unique_ptr<handler::DiagnosisApi> diagnosis_api_;
  std::unique_ptr<handler::MetricsApi> metrics_api_;
  std::unique_ptr<handler::ReadyApi> ready_api_;
  std::unique_ptr<handler::AuthApi> auth_api_;
  std::unique_ptr<http::Gate> gate_;
  std::unique_ptr<http::RequestMetrics> request_metrics_;
  std::unique_ptr<http::HttpServer> http_;
};

// The limits of the agent link from the configuration's rpc section.
agents::Limits AgentLimits(const config::RpcConfig& rpc);
// The cluster settings as the peers node takes them.
peers::NodeOptions ClusterOptions(const config::Config& config);

// The users, tokens, session and login limits of the configuration's auth section.
auth::AuthOptions AuthOptionsFrom(const config::AuthConfig& a);

// The warning of a server open to the network: empty when the HTTP listener's
// host is a loopback address ("localhost", 127.0.0.0/8, ::1), or when HTTP TLS,
// authentication and agent TLS are all on; otherwise one sentence naming what
// is missing. An empty host (every address) counts as open.
std::string ExposureWarning(const config::Config& config);

}  // namespace morla::app
