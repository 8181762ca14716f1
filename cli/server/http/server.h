#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/server/http/limits.h"
#include "cli/server/http/request_metrics.h"
#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"
#include "pkg/config/config.h"
#include "pkg/errors/error.h"

namespace morla::tls {
class ReloadingContext;
}

namespace morla::http {

inline constexpr std::chrono::seconds kShutdownDeadline{300};

class Server;

// Where and how the server listens.
struct ServerOptions {
  std::string host;  // "" for every interface
  std::int64_t port = 0;
  Limits limits;
  // HTTPS only on the port, each new connection with the context current then
  // (so that a rotated certificate is used without a restart); null: plain HTTP.
  std::shared_ptr<tls::ReloadingContext> tls;
};

// The HTTP server: the route table, the embedded web tree and the listener.
// Routes are registered before Run; Run and Stop may be awaited on any thread of
// the io_context.
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, webpage::FS web, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Router& Routes();
  const webpage::FS& Web() const;
  // Counts answered requests there from now on (null: none); call before Run.
  // `metrics` must outlive the server.
  void SetRequestMetrics(RequestMetrics* metrics);
  // HTTP connections open now.
  std::size_t OpenConnections() const;

  // Serves on options.host:options.port until Stop. Returns no error when Stop
  // ended it, else the error (bind, permission, ...). Run it as a task of its
  // own; once only.
  boost::asio::awaitable<Error> Run();

  // Drains and stops the server: the listener is closed at once, idle
  // connections are closed, requests in progress may finish until the deadline
  // ("context deadline exceeded" after it). No-op after a stop that
  // succeeded; before Run, it makes Run return at once.
  boost::asio::awaitable<Error> Stop(
      std::chrono::steady_clock::duration deadline = kShutdownDeadline);

  // The address the server listens on; nullopt before it listens and after a stop.
  std::optional<boost::asio::ip::tcp::endpoint> Address() const;

 private:
  const ServerOptions options_;
  std::shared_ptr<Server> srv_;
  std::mutex mu_;
  bool running_ = false;        // Run was called and no stop has succeeded since
  bool stopped_ = false;        // a stop has succeeded
  bool stopped_early_ = false;  // stopped before Run: Run returns at once
};

// The limits of the configuration's server section: seconds become durations,
// the automatic connection cap is resolved against the process's current
// open-files limit (AutoMaxConnections), 0 keeps meaning "none".
Limits LimitsFromConfig(const config::ServerConfig& server);

}  // namespace morla::http
