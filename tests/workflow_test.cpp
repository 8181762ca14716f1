// The /workflows/ proxy of the real morla-server in front of a small agent
// written here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;

// Polls until `done` holds or a generous deadline passes.
template <class Fn>
bool Eventually(Fn done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// An agent's workflow service: answers every request with its own head as the
// body, and echoes bytes after a 101 answer for /workflows/ws.
class Agent {
 public:
  Agent() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~Agent() {
    // Wakes the blocked accept and reads; the sockets are closed by their owners.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : sessions_) t.join();
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  // /workflows/hang requests whose connection the proxy closed, and
  // /workflows/endless streams that ended because their connection was closed.
  int HangsEnded() const { return hangs_ended_.load(); }
  int StreamsEnded() const { return streams_ended_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      connections_++;
      std::lock_guard lock(mu_);
      sockets_.push_back(s);
      sessions_.emplace_back([this, s] { Serve(s); });
    }
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    tcp::socket& s = *sock;
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      requests_++;
      std::ostringstream head;
      head << req.base();
      const std::string big(70000, 'v');
      if (req.target() == "/workflows/huge-field" || req.target() == "/workflows/huge-trailer") {
        // A field too long for Beast's field list, in the head or in the trailers.
        std::string answer =
            req.target() == "/workflows/huge-field"
                ? "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok"
                : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: " +
                      big + "\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (req.target() == "/workflows/hang") {
        // No answer: waits until the proxy closes the connection.
        char byte;
        while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
        hangs_ended_++;
        return;
      }
      if (req.target() == "/workflows/endless") {
        // An event stream that only ends when its connection does.
        asio::write(s,
                    asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: "
                                                  "text/event-stream\r\n\r\n")),
                    ec);
        while (!ec) {
          asio::write(s, asio::buffer(std::string_view("data: tick\n\n")), ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        streams_ended_++;
        return;
      }
      if (req.target() == "/workflows/ws") {
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
        char data[4096];
        while (!ec) {
          std::size_t n = s.read_some(asio::buffer(data), ec);
          if (n > 0) asio::write(s, asio::buffer(data, n), ec);
        }
        return;
      }
      if (req.target() == "/workflows/broken") {
        // Announces 100 bytes, sends 6 and leaves.
        asio::write(
            s,
            asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabcdef")),
            ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = head.str() + "body=" + req.body();
      if (req.target() == "/workflows/missing") res.result(bhttp::status::not_found);
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> hangs_ended_{0};
  std::atomic<int> streams_ended_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> sessions_;
};

class WorkflowProxyTest : public ::testing::Test {
 protected:
  // Without a server (no test database) every test stops here instead of using a null one.
  void SetUp() override { ASSERT_TRUE(server_); }

  void Start() {
    ASSERT_TRUE(server_);
    Error err = server_->StartServing();
    ASSERT_FALSE(err) << err.Text();
  }
  int Port() const { return server_->config.server_port; }
  void ExpectPong() {
    auto r = HttpGet(Port(), "/ping");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, R"({"message":"pong"})");
  }
  int CountInOutput(std::string_view what) {
    std::string out = server_->process->Stdout();
    int n = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<TestServer> server_ = [] {
    auto s = TestServer::Create();
    EXPECT_FALSE(s.err) << s.err.Text();
    return std::move(s.value);
  }();
};

TEST_F(WorkflowProxyTest, ForwardsToTheConfiguredAgent) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();

  HttpConnection conn;
  ASSERT_FALSE(conn.Connect("127.0.0.1", Port()));
  auto r = conn.Request("GET", "/workflows/runs/7?limit=5", {},
                        {{"Connection", "keep-alive, X-Private"},
                         {"X-Private", "secret"},
                         {"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  const std::string& seen = r.value.body;
  EXPECT_TRUE(seen.starts_with("GET /workflows/runs/7?limit=5 HTTP/1.1\r\n")) << seen;
  EXPECT_THAT(seen, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(agent.Port()) + "\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nX-Forwarded-For: 203.0.113.9, 127.0.0.1\r\n"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("X-Private")));

  // A body goes through, an error status comes back unchanged, on the same connection.
  r = conn.Request("POST", "/workflows/runs", R"({"x":1})", {{"Content-Type", "application/json"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_THAT(r.value.body, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(r.value.body, ::testing::EndsWith("body={\"x\":1}"));
  r = conn.Request("DELETE", "/workflows/missing");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 404);
  EXPECT_EQ(r.value.Header("Content-Type"), "text/plain");
  // The three requests shared one pooled agent connection.
  EXPECT_EQ(agent.Connections(), 1);
  EXPECT_EQ(CountInOutput("proxy error: "), 0);
}

TEST_F(WorkflowProxyTest, UpgradedConnectionCopiesBytesBothWays) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto send_all = [&](std::string_view data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  std::string got;
  auto read_until = [&](std::string_view marker) {
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(
      send_all("GET /workflows/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\n\r\n"));
  ASSERT_TRUE(read_until("\r\n\r\n")) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  got.clear();
  for (const std::string& msg :
       std::vector<std::string>{"ping", "second message", std::string(100000, 'w')}) {
    ASSERT_TRUE(send_all(msg));
    ASSERT_TRUE(read_until(msg));
    EXPECT_EQ(got, msg);
    got.clear();
  }
  // The upgraded connection is no longer a request of the HTTP server: a stop
  // does not wait for it (the drain would otherwise last its full deadline).
  ASSERT_TRUE(server_->process->WaitUntilCatching(SIGTERM));
  ASSERT_TRUE(server_->process->Signal(SIGTERM));
  EXPECT_EQ(server_->process->Wait(std::chrono::seconds(10)), 0) << server_->process->Stdout();
  ::close(fd);
}

TEST_F(WorkflowProxyTest, AnswerBreakingOffIsReportedByTheRecovery) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();
  auto r = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/broken", {}, {},
                       std::chrono::seconds(10));
  EXPECT_TRUE(r.err) << "an answer of 6 of its 100 bytes must not pass as complete";
  ASSERT_TRUE(server_->process->WaitForOutput("panic recovered:", std::chrono::seconds(10),
                                              ServerProcess::Stream::kStderr))
      << "running: " << server_->process->Running() << "\n"
      << server_->process->Stderr() << server_->process->Stdout();
  const std::string err = server_->process->Stderr();
  EXPECT_THAT(err, HasSubstr("[Recovery] "));
  EXPECT_THAT(err, HasSubstr("GET /workflows/broken HTTP/1.1"));
  EXPECT_THAT(err, HasSubstr("proxy answer aborted: read answer body: "));
  // The request still has its log line, and the server serves on.
  EXPECT_EQ(CountInOutput("\"/workflows/broken\""), 1) << server_->process->Stdout();
  auto next = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/next");
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.value.status, 200);
}

TEST_F(WorkflowProxyTest, AgentDownGives502PerRequest) {
  server_->config.agent_port = FreePort();
  Start();
  for (int i = 0; i < 3; ++i) {
    auto r = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/x");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 502);
    EXPECT_EQ(r.value.body, "");
  }
  EXPECT_EQ(CountInOutput("proxy error: "), 3) << server_->process->Stdout();
}

TEST_F(WorkflowProxyTest, AgentAddressThatDoesNotParse) {
  server_->config.agent_port = -1;
  Start();
  for (const char* method : {"GET", "POST"}) {
    auto r = HttpRequest(method, "127.0.0.1", Port(), "/workflows/x", "abc");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 500);
    EXPECT_EQ(r.value.body, R"({"error":"internal server error"})");
  }
  EXPECT_EQ(CountInOutput("failed to parse agent address: "), 2) << server_->process->Stdout();
  EXPECT_EQ(CountInOutput("proxy error: "), 0);
}

// An agent answer with a field of 64 KiB or more (Beast's field list throws on one)
// is refused: 502 before the answer, a cut answer after its head. The process lives.
TEST_F(WorkflowProxyTest, OversizedAgentFieldsLeaveTheServerRunning) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();
  auto r = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/huge-field");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 502);
  EXPECT_EQ(r.value.body, "");
  ExpectPong();
  r = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/huge-trailer", {}, {},
                  std::chrono::seconds(10));
  EXPECT_TRUE(r.err) << "a chunked answer cut before its end must not pass as complete";
  ExpectPong();
  EXPECT_TRUE(server_->process->Running());
  EXPECT_EQ(CountInOutput("proxy error: read response: header limit exceeded"), 1)
      << server_->process->Stdout();
}

// A request whose body end the proxy cannot tell is refused and its connection
// closed: the bytes after its head are never read as a further request.
TEST_F(WorkflowProxyTest, RequestsWithUnclearBodyEndAreRefused) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();
  struct Case {
    std::string framing;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", 400},
  };
  const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    HttpConnection conn;
    ASSERT_FALSE(conn.Connect("127.0.0.1", Port()));
    auto r = conn.RawRequest("POST /workflows/x HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" +
                             smuggled);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_TRUE(conn.PeerClosed());  // and no answer to the smuggled request
  }
  EXPECT_EQ(agent.Connections(), 0);
  ExpectPong();
}

// Dot-segments never lead out of /workflows/: a path that would is refused, one that
// stays is forwarded without them.
TEST_F(WorkflowProxyTest, DotSegmentsStayInsideTheWorkflowService) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();
  for (std::string target : {"/workflows/../api/clusters", "/workflows/%2e%2e/api/clusters",
                             "/workflows/x/..%2F..%2Fapi/clusters"}) {
    auto r = HttpRequest("GET", "127.0.0.1", Port(), target);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 400) << target;
  }
  auto r = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/a/./b/../c?x=1");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_TRUE(r.value.body.starts_with("GET /workflows/a/c?x=1 HTTP/1.1\r\n")) << r.value.body;
  EXPECT_EQ(agent.Requests(), 1);
  EXPECT_EQ(CountInOutput("path leaves /workflows/ after removing dot-segments"), 3)
      << server_->process->Stdout();
  ExpectPong();
}

// A client that goes away while the agent has not answered, or while its answer
// streams, ends the exchange: the agent sees its connection closed.
TEST_F(WorkflowProxyTest, ClientLeavingClosesTheAgentConnection) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  Start();
  for (std::string path : {"/workflows/endless", "/workflows/hang"}) {
    SCOPED_TRACE(path);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    if (path == "/workflows/endless") {
      std::string got;
      char buf[4096];
      while (got.find("data: tick") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
      }
    } else {
      ASSERT_TRUE(Eventually([&] { return agent.Requests() == 2; }));
    }
    ExpectPong();  // while the exchange goes on
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return agent.StreamsEnded() == 1; }));
  EXPECT_TRUE(Eventually([&] { return agent.HangsEnded() == 1; }));
  ExpectPong();
}

// The time limits of the configuration: an agent that does not answer gets 504, a
// client that stalls its body 408; the server answers others meanwhile.
TEST_F(WorkflowProxyTest, TimeLimits) {
  Agent agent;
  server_->config.agent_port = agent.Port();
  // Later sections of the same name add to the first.
  server_->config.extra = "agent:\n  readTimeout: 1\nserver:\n  bodyTimeout: 1\n";
  Start();
  Result<HttpResponse> slow;
  std::thread waiting([&] { slow = HttpRequest("GET", "127.0.0.1", Port(), "/workflows/hang"); });
  ASSERT_TRUE(Eventually([&] { return agent.Requests() == 1; }));
  ExpectPong();
  waiting.join();
  ASSERT_FALSE(slow.err) << slow.err.Text();
  EXPECT_EQ(slow.value.status, 504);
  EXPECT_TRUE(Eventually([&] { return agent.HangsEnded() == 1; }));

  HttpConnection conn;
  ASSERT_FALSE(conn.Connect("127.0.0.1", Port()));
  auto r = conn.RawRequest(
      "POST /workflows/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nten bytes.");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 408);
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_EQ(CountInOutput("proxy error: read response: i/o timeout"), 1)
      << server_->process->Stdout();
  ExpectPong();
}

}  // namespace
}  // namespace morla::test
