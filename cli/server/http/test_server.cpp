/*
 * Runs a real HttpServer inside the test process and talks to it through a blocking client. The
 * fixture installs the routes, starts the server's Run on two threads and waits for the port; its
 * destructor stops the server before it ends the threads. The client drives asynchronous stream
 * calls on an io_context of its own, one at a time, so that reads and writes can time out. Bytes
 * read past one answer stay in its buffer for the next read.
 */
#include "cli/server/http/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cli/server/app/routes.h"
#include "cli/server/service/agents/registry.h"
#include "cli/server/service/cluster/service.h"
#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/topology/builder.h"
#include "pkg/config/config.h"

namespace morla::http::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using webpage::detail::EmbeddedFile;

// Sorted by path, like the generated table.
const EmbeddedFile kTree[] = {
    {"dist/assets/app.js", "console.log('morla');\n"},
    {"dist/assets/data.zzz", "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"dist/assets/img/logo.png", "\x89PNG\r\n\x1a\n0000"},
    {"dist/assets/list/a.txt", "a"},
    {"dist/assets/list/b<c>.txt", "b"},
    {"dist/assets/sub/index.html", "<html>sub</html>"},
    {"dist/index.html", kTestIndex},
    {"dist/secret.txt", "not served"},
};

// The services and API objects InstallRoutes binds the routes to; they live as
// long as the test program.
struct InertApis {
  // Members are built in this order, and the later ones take references to or executors from the
  // earlier ones, so the services have to come first.
  agents::Registry agents;
  cluster::Service clusters;
  diagnosis::Service runs;
  topology::Builder topology{agents};
  boost::asio::io_context file_reads;  // never run: no detail read is reached
  handler::ClusterApi cluster_api{clusters};
  handler::ClusterScanApi scan_api{clusters, agents};
  handler::TopologyApi topology_api{clusters, topology};
  handler::AgentApi agent_api{agents};
  handler::DiagnosisApi diagnosis_api{runs, file_reads.get_executor()};
  proxy::WorkflowProxy workflows{proxy::WorkflowProxyOptions{}};
};

}  // namespace

void InstallRoutes(Router& engine, const webpage::FS& web) {
  static InertApis* apis = new InertApis();  // kept to the end: servers may outlive a test
  app::RegisterRoutes(engine, web,
                      app::Apis{apis->cluster_api, apis->scan_api, apis->topology_api,
                                apis->agent_api, apis->diagnosis_api, apis->workflows});
}

webpage::FS TestWebTree() {
  auto dist = webpage::FS::FromFiles(kTree).Sub("dist");
  return dist.value;
}

ServerFixture::ServerFixture(webpage::FS web, RouteInstaller install, std::optional<Limits> limits,
                             std::shared_ptr<tls::ReloadingContext> tls) {
  ServerOptions options;
  options.tls = std::move(tls);
  options.host = "127.0.0.1";
  options.port = 0;
  options.limits = limits ? *limits : LimitsFromConfig(config::ServerConfig{});
  server_ = std::make_unique<HttpServer>(ioc_.get_executor(), std::move(web), std::move(options));
  if (!install) install = InstallRoutes;
  // Routes are in place before Run starts. The web argument was moved into the server above, so
  // the installer is given the server's own tree.
  install(server_->Routes(), server_->Web());
  run_ = asio::co_spawn(ioc_, server_->Run(), asio::use_future);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  // Port 0 lets the system choose, so the real port is known only once the server listens. The
  // loop polls for it about every 2 ms for up to 10 seconds, and leaves port_ at 0 if Run returns
  // first or time runs out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto ep = server_->Address()) {
      port_ = ep->port();
      break;
    }
    if (run_.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) break;
  }
}

ServerFixture::~ServerFixture() {
  if (!WaitRun(std::chrono::milliseconds(0))) {
    (void)Stop(std::chrono::seconds(10));
    (void)WaitRun(std::chrono::seconds(10));
  }
  // The work guard keeps run() from returning by itself, so the context is stopped before the
  // joins, and the threads are joined before the members they use are destroyed.
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
}

Error ServerFixture::Stop(std::chrono::steady_clock::duration deadline) {
  return asio::co_spawn(ioc_, server_->Stop(deadline), asio::use_future).get();
}

std::optional<Error> ServerFixture::WaitRun(std::chrono::milliseconds timeout) {
  // A future gives its result only once, so the first one is kept and later calls, the
  // destructor's included, return that copy.
  if (run_result_) return run_result_;
  if (!run_.valid() || run_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  run_result_ = run_.get();
  return run_result_;
}

std::string Reply::Header(std::string_view name) const {
  // Names match without regard to case, and of repeated headers the first counts. A missing header
  // and an empty one both give an empty string.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

Client::Client(int port, std::chrono::milliseconds timeout) : stream_(ioc_), timeout_(timeout) {
  boost::system::error_code ec;
  stream_.socket().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                           ec);
  connected_ = !ec;
}

bool Client::Send(std::string_view bytes) {
  boost::system::error_code ec;
  stream_.expires_after(timeout_);
  asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                    [&ec](boost::system::error_code e, std::size_t) { ec = e; });
  // A finished run() leaves the context stopped; without restart() the next run() would return at
  // once, before the handler was called. As run() returns only after the handler, the captured ec
  // is still alive when it is written.
  ioc_.restart();
  ioc_.run();
  return !ec;
}

std::optional<Reply> Client::Read(bool head_request) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 << 20);
  parser.header_limit(1 << 20);
  // A HEAD answer may announce a body that never comes; without skip the read would wait for it
  // until the timeout.
  parser.skip(head_request);
  boost::system::error_code ec;
  stream_.expires_after(timeout_);
  bhttp::async_read(stream_, buffer_, parser,
                    [&ec](boost::system::error_code e, std::size_t) { ec = e; });
  ioc_.restart();
  ioc_.run();
  if (ec) return std::nullopt;
  auto msg = parser.release();
  Reply r;
  r.status = msg.result_int();
  r.keep_alive = msg.keep_alive();
  for (const auto& f : msg) r.headers.insert(f.name_string(), f.value());
  r.body = std::move(msg.body());
  return r;
}

std::optional<Reply> Client::Do(std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::string_view body) {
  std::string req(method);
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!Send(req)) return std::nullopt;
  return Read(method == "HEAD");
}

bool Client::PeerClosed() {
  char byte;
  boost::system::error_code ec;
  std::size_t n = 0;
  stream_.expires_after(timeout_);
  stream_.async_read_some(asio::buffer(&byte, 1),
                          [&](boost::system::error_code e, std::size_t got) {
                            ec = e;
                            n = got;
                          });
  ioc_.restart();
  ioc_.run();
  // Bytes left over from an earlier Read count as data sent by the peer. A timeout sets a
  // different error and so gives false. The byte read here is not put back, so a later Read would
  // miss it.
  if (buffer_.size() > 0 || n > 0) return false;
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool Client::PeerClosed(std::chrono::milliseconds timeout) {
  const auto saved = timeout_;
  timeout_ = timeout;
  const bool closed = PeerClosed();
  timeout_ = saved;
  return closed;
}

void Client::ShutdownWrite() {
  boost::system::error_code ec;
  // Closes the sending half only: the peer sees the end of the stream, while its answer can still
  // be read.
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

std::optional<Reply> Request(int port, std::string_view method, std::string_view target,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::string_view body) {
  Client c(port);
  if (!c.Connected()) return std::nullopt;
  return c.Do(method, target, std::move(headers), body);
}

}  // namespace morla::http::testing
