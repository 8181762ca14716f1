#pragma once

// In-process HTTP server and a small blocking HTTP client for the HTTP layer's
// tests. Both speak over real loopback sockets.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "cli/server/http/server.h"
#include "cli/server/webpage/webpage.h"
#include "pkg/errors/error.h"

namespace morla::http::testing {

// A web tree for tests: dist/index.html, two assets and a folder without index.
webpage::FS TestWebTree();
inline constexpr std::string_view kTestIndex =
    "<!-- test page -->\n<html><body>morla test page</body></html>\n";

// Registers routes and web responders on a server before it serves.
using RouteInstaller = std::function<void(Router& engine, const webpage::FS& web)>;

// The server's whole route table, its handlers bound to services of their own
// without a database, agents or log directory: the HTTP layer's tests reach
// the routes, the web tree and the refusals in front of the handlers, not the
// handlers' services.
void InstallRoutes(Router& engine, const webpage::FS& web);

// An HttpServer on 127.0.0.1 and a port of the system's choice, on a pool of
// two threads.
class ServerFixture {
 public:
  // `install` defaults to InstallRoutes; `limits` to those of the default
  // configuration; `tls` set serves HTTPS.
  explicit ServerFixture(webpage::FS web = TestWebTree(), RouteInstaller install = nullptr,
                         std::optional<Limits> limits = std::nullopt,
                         std::shared_ptr<tls::ReloadingContext> tls = nullptr);
  ~ServerFixture();
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // 0 when the server did not come up.
  int Port() const { return port_; }
  boost::asio::io_context& Io() { return ioc_; }

  // The server's Stop on its io_context, awaited.
  Error Stop(std::chrono::steady_clock::duration deadline = kShutdownDeadline);
  // Run's result once it has returned; nullopt while it still serves.
  std::optional<Error> WaitRun(std::chrono::milliseconds timeout);
  // The server's address; nullopt before it listens and after a stop.
  std::optional<boost::asio::ip::tcp::endpoint> Address() const { return server_->Address(); }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<HttpServer> server_;
  // Keeps the pool running after the server has stopped, for further stops.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::future<Error> run_;
  std::optional<Error> run_result_;
  int port_ = 0;
};

struct Reply {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool keep_alive = true;
  std::string Header(std::string_view name) const;
};

// One client connection with blocking calls; each call gives up after the timeout.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes);
  // Reads one answer; nullopt when the connection closed, timed out or the
  // answer did not parse. `head_request`: the answer to a HEAD has no body.
  std::optional<Reply> Read(bool head_request = false);
  // Sends a request (Host header added) and reads its answer.
  std::optional<Reply> Do(std::string_view method, std::string_view target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string_view body = {});
  // True when the peer closes the connection (end of stream or reset) without
  // sending anything within the timeout.
  bool PeerClosed();
  bool PeerClosed(std::chrono::milliseconds timeout);
  void ShutdownWrite();

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
};

// A request over a new connection.
std::optional<Reply> Request(int port, std::string_view method, std::string_view target,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string_view body = {});

}  // namespace morla::http::testing
