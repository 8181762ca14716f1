// The HTTP face of the real morla-server binary: answers, the request log, the
// drain on SIGTERM and a listen failure.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/agent/io_runner.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A workflow service that holds its answer until the test lets it go.
class SlowUpstream {
 public:
  // Binds loopback only and starts the serving thread only if both bind and listen worked.
  // Otherwise Ok() is false and the thread stays unjoinable, which the destructor checks for.
  explicit SlowUpstream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Release frees a Serve that waits to answer, the shutdown wakes one still
  // blocked in accept, and only then can the join return. The descriptor is closed last, when no
  // thread uses it.
  ~SlowUpstream() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  // Resolves once a request has reached the upstream.
  std::future<void> Entered() { return entered_.get_future(); }
  void Release() {
    // Both the test and the destructor call this, and a second set_value on a promise throws, so
    // the exchange lets only the first call through.
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  // Serves a single connection and then ends. A failed accept, as after the destructor's shutdown,
  // returns without ever resolving entered_.
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // The head may arrive in several reads, so they are gathered until the blank line that ends
    // it. A body is not looked at.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // Signalled before the wait, so the test knows that the request is held here and unanswered
    // until Release.
    entered_.set_value();
    release_future_.wait();
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nslow done";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  // Taken from release_ at construction, so it must stay declared after that promise.
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::thread thread_;
};

// EXPECT is used because the ASSERT macros do not compile in a function that returns a value.
// Callers check the pointer themselves.
std::unique_ptr<TestServer> Prepared() {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  return std::move(s.value);
}

TEST(HttpEndToEnd, AnswersAndRequestLog) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  Error started = s->StartServing();
  ASSERT_FALSE(started) << started.Text();
  ASSERT_TRUE(s->process->WaitForOutput("http server is running on: http://127.0.0.1:" +
                                        std::to_string(s->config.server_port)));
  const int port = s->config.server_port;

  auto ping = HttpGet(port, "/ping?x=1");
  ASSERT_FALSE(ping.err) << ping.err.Text();
  EXPECT_EQ(ping.value.status, 200);
  EXPECT_EQ(ping.value.body, R"({"message":"pong"})");

  // With no agent connected the list is written as null, not as an empty array.
  auto clients = HttpGet(port, "/api/clients");
  ASSERT_FALSE(clients.err);
  EXPECT_EQ(clients.value.body, R"({"data":null})");

  // "/apidocs" only shares its first letters with the API paths, yet it gets the JSON 404 and not
  // the page that other unknown paths get below.
  auto api = HttpGet(port, "/apidocs");
  ASSERT_FALSE(api.err);
  EXPECT_EQ(api.value.status, 404);
  EXPECT_EQ(api.value.body, R"({"error":"not found"})");

  auto page = HttpGet(port, "/some/front-end/path");
  ASSERT_FALSE(page.err);
  EXPECT_EQ(page.value.status, 200);
  EXPECT_EQ(page.value.Header("Content-Type"), "text/html; charset=utf-8");
  auto index = HttpGet(port, "/");
  ASSERT_FALSE(index.err);
  EXPECT_EQ(index.value.body, page.value.body);

  // 307 makes the client repeat the same method, so the POST stays a POST. The query must survive
  // while the slash before it goes.
  auto redirect = HttpRequest("POST", "127.0.0.1", port, "/api/clusters/?a=1");
  ASSERT_FALSE(redirect.err);
  EXPECT_EQ(redirect.value.status, 307);
  EXPECT_EQ(redirect.value.Header("Location"), "/api/clusters?a=1");

  // One line per request; standard output is no terminal, so no colours.
  ASSERT_TRUE(s->process->WaitForOutput("\"/api/clusters/?a=1\"\n"));
  // The address is padded on the left to 15 columns: six spaces and the nine characters of
  // 127.0.0.1. The duration field may take 13 or 14 bytes because the micro sign, \xc2\xb5, is one
  // character but two bytes in UTF-8.
  const std::regex line(
      R"(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| [ 0-9.a-z\xc2\xb5]{13,14} \| )"
      R"(      127\.0\.0\.1 \| GET      "/ping\?x=1"\n)");
  EXPECT_TRUE(std::regex_search(s->process->Stdout(), line)) << s->process->Stdout();
  // (Only the request lines: a statement the database layer finds slow is logged in colour.)
  std::istringstream out(s->process->Stdout());
  for (std::string text; std::getline(out, text);) {
    if (text.starts_with("[HTTP]")) {
      EXPECT_THAT(text, Not(HasSubstr("\033["))) << text;
    }
  }

  // Before the handler is installed SIGTERM would kill the process by default, and the exit status
  // below would not be 0.
  ASSERT_TRUE(s->process->WaitUntilCatching(SIGTERM));
  ASSERT_TRUE(s->process->Signal(SIGTERM));
  EXPECT_EQ(s->process->Wait(), 0);
}

TEST(HttpEndToEnd, SigtermDrainsARequestInProgress) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  // Listens on the configured agent port before the server starts, so that the proxied request has
  // somewhere to go.
  SlowUpstream upstream(s->config.agent_port);
  ASSERT_TRUE(upstream.Ok());
  auto entered = upstream.Entered();
  ASSERT_FALSE(s->StartServing());
  ASSERT_TRUE(s->process->WaitUntilCatching(SIGTERM)) << s->process->Stdout();

  // Runs on its own thread because the call blocks until the upstream is released further down.
  auto answer = std::async(std::launch::async,
                           [&] { return HttpGet(s->config.server_port, "/workflows/slow/run"); });
  // The signal must not be sent before the request is truly in progress, or there would be nothing
  // to drain.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  ASSERT_TRUE(s->process->Signal(SIGTERM));
  ASSERT_TRUE(s->process->WaitForOutput("shutting down HTTP server...")) << s->process->Stdout();
  // The listener is closed at once (right after that record); the request in progress
  // keeps the process up.
  EXPECT_TRUE(WaitUntil([&] {
    // A fresh connection for each try; Connect returning an error is the sign that the port no
    // longer accepts.
    HttpConnection probe;
    return static_cast<bool>(probe.Connect("127.0.0.1", s->config.server_port));
  }));
  EXPECT_FALSE(s->process->Wait(std::chrono::milliseconds(100)));
  EXPECT_THAT(s->process->Stdout(), Not(HasSubstr("morla-ops server stopped.")));

  upstream.Release();
  auto r = answer.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "slow done");
  EXPECT_EQ(s->process->Wait(), 0) << s->process->Stderr();
  const std::string out = s->process->Stdout();
  const auto down = out.find("msg=\"shutting down...\"");
  const auto http_down = out.find("msg=\"shutting down HTTP server...\"");
  const auto logged = out.find("\"/workflows/slow/run\"");
  const auto stopped = out.find("msg=\"morla-ops server stopped.\"");
  // Only this position needs the check. npos is the largest value, so if one of the other three
  // records were missing, a comparison below in which it stands on the left would fail.
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(down, http_down);
  EXPECT_LT(http_down, logged);
  EXPECT_LT(logged, stopped);
}

TEST(HttpEndToEnd, PortInUseEndsTheProcess) {
  auto s = Prepared();
  ASSERT_TRUE(s);
  // Hold the HTTP port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s->config.server_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Start and not StartServing, since this process is expected to exit before it serves anything.
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(s->process->Wait(), 1);
  ::close(fd);
  const std::string out = s->process->Stdout();
  // The "running" record comes before the failure, so on its own it does not prove that the port
  // was opened.
  const auto running = out.find("msg=\"http server is running on: http://127.0.0.1:" +
                                std::to_string(s->config.server_port) + "\"");
  const auto failed = out.find("msg=\"failed to start HTTP server: ");
  ASSERT_NE(running, std::string::npos) << out;
  // Besides the plain failure this guards the substr below, which throws when its start is npos.
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(running, failed);
  EXPECT_THAT(out.substr(failed), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace morla::test
