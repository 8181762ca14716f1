// HTTPS on the real morla-server's HTTP port (server.tls): the API, the page,
// the workflow proxy and the streamed diagnosis detail over TLS; plain HTTP
// and old protocol versions refused; certificates rotated without a restart;
// a certificate that cannot be loaded stops the start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/support/test_server.h"
#include "tests/support/tls_client.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using ::testing::HasSubstr;

// Calls done every 20 ms until it returns true or the limit has passed, then once more, so a
// condition met during the last sleep still counts. The limit is not checked while done runs, so a
// slow call can exceed it.
template <class Fn>
bool Eventually(Fn done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

using Answer = TlsAnswer;

// Every read and write of the tests' connections gives up after 30 s.
constexpr std::chrono::seconds kIoLimit{30};

// The workflow service of an agent: echoes each request's target in the body;
// after a 101 answer for /workflows/ws it echoes bytes.
class EchoAgent {
 public:
  // Port 0 lets the system pick a free port, which is why port_ is read back from the bound
  // acceptor. The thread starts after that, when the members it uses exist.
  EchoAgent() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoAgent() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The shutdown above makes the blocking accept fail. Joining the accept thread first
    // guarantees that no socket or session is added while the loops below walk the lists.
    thread_.join();
    std::lock_guard lock(mu_);
    // Ends the blocking reads of the sessions, without which the joins would wait for the peers to
    // close. Holding mu_ during the joins cannot deadlock, because Serve never takes it.
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : sessions_) t.join();
  }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      // Shared between sockets_ and the session's thread: the thread reads from it while the
      // destructor needs its handle to shut it down.
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(s);
      sessions_.emplace_back([s] { Serve(*s); });
    }
  }
  static void Serve(tcp::socket& s) {
    // Kept across requests, because a read may take in the start of the next request, and those
    // bytes must still be there for the next turn.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      // From here on the connection carries plain bytes and not HTTP, so the session never returns
      // to the request loop. The client sends its first message only after it has read the 101.
      if (req.target() == "/workflows/ws") {
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
        char data[4096];
        while (!ec) {
          const std::size_t n = s.read_some(asio::buffer(data), ec);
          if (n > 0) asio::write(s, asio::buffer(data, n), ec);
        }
        return;
      }
      // 11 stands for HTTP/1.1, under which the connection stays open for the next request.
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/plain");
      // For a GET of /workflows/runs?i=0 the body is "GET /workflows/runs?i=0 body=", so a test
      // sees the method, target and body that arrived through the proxy.
      res.body() = std::string(req.method_string()) + " " + std::string(req.target()) +
                   " body=" + req.body();
      // Sets Content-Length from the body; without it the reader could not tell where the answer
      // ends on a connection that stays open.
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec) return;
    }
  }

  // Must be declared before the acceptor and the sockets, which are built on it and have to be
  // destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> sessions_;
};

class HttpsTest : public ::testing::Test {
 protected:
  // Runs before each test body, and a fatal failure here skips that body. It only prepares files
  // and configuration, so a test can still change the configuration before it starts the server.
  void SetUp() override {
    ASSERT_TRUE(server_);
    certs_ = server_->dir.Path() / "certs";
    ASSERT_TRUE(MakeCerts(certs_));
    // The server reads copies that a test may replace.
    ReplaceFile(certs_ / "server.crt", server_->dir.Path() / "served.crt");
    ReplaceFile(certs_ / "server.key", server_->dir.Path() / "served.key");
    // YAML text whose indentation places tls one level below a top-level section. The paths name
    // the served copies, not the originals in certs_.
    server_->config.server_extra =
        "  tls:\n    certFile: \"" + (server_->dir.Path() / "served.crt").string() +
        "\"\n    keyFile: \"" + (server_->dir.Path() / "served.key").string() + "\"\n";
  }
  void Start() {
    Error err = server_->StartServing();
    ASSERT_FALSE(err) << err.Text();
  }
  int Port() const { return server_->config.server_port; }
  fs::path Ca() const { return certs_ / "ca.crt"; }

  // Created with the fixture, so each test has its own server and directory. A failure is reported
  // here and caught by the first check in SetUp.
  std::unique_ptr<TestServer> server_ = [] {
    auto s = TestServer::Create();
    EXPECT_FALSE(s.err) << s.err.Text();
    return std::move(s.value);
  }();
  fs::path certs_;
};

TEST_F(HttpsTest, AnswersPingPageAndApi) {
  Start();
  EXPECT_TRUE(server_->process->WaitForOutput("http server is running on: https://127.0.0.1:"));
  // One connection carries all four requests, so each answer must also leave it usable for the
  // next.
  TlsConnection c(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(c.Connected());
  auto ping = c.Request("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");

  auto created = c.Request("POST", "/api/clusters", R"({"name":"tls-one"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200u) << created->body;
  auto list = c.Request("GET", "/api/clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200u);
  EXPECT_THAT(list->body, HasSubstr(R"("name":"tls-one")"));

  auto page = c.Request("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_THAT(page->body, HasSubstr("<html"));
}

TEST_F(HttpsTest, PlainHttpAndOldVersionsAreRefusedAndTheServerLivesOn) {
  Start();
  for (int i = 0; i < 3; ++i) {
    // An empty optional means that the server did not close the connection. Whatever bytes did
    // come back must not look like an HTTP answer.
    auto got = PlainExchange(Port(), "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", kIoLimit);
    ASSERT_TRUE(got) << "the plain connection stayed open";
    EXPECT_EQ(got->find("HTTP/"), std::string::npos) << *got;
  }
  // Together with the three plain attempts above these make the five failed handshakes that are
  // counted below.
  for (int version : {TLS1_1_VERSION, TLS1_VERSION}) {
    TlsConnection old(Port(), "", version, kIoLimit);
    EXPECT_FALSE(old.Connected()) << version;
  }
  EXPECT_TRUE(server_->process->Running());
  TlsConnection c(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(c.Connected());
  auto ping = c.Request("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
  // Five failed handshakes, one record (the next may come a minute later).
  EXPECT_TRUE(server_->process->WaitForOutput("TLS handshake with 127.0.0.1 failed"));
  const std::string out = server_->process->Stdout();
  std::size_t records = 0;
  // Each search starts one character after the last match, so every occurrence is counted once.
  for (auto at = out.find("TLS handshake with"); at != std::string::npos;
       at = out.find("TLS handshake with", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 1u) << out;
  // Nothing of the refused requests reached the request log.
  EXPECT_EQ(out.find("| 400 |"), std::string::npos);
}

TEST_F(HttpsTest, RotatedCertificateWithoutRestart) {
  Start();
  const fs::path other = server_->dir.Path() / "other";
  ASSERT_TRUE(MakeCerts(other));
  // Opened under the old certificate and kept, to show later that the rotation does not disturb
  // connections already made.
  TlsConnection before(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(before.Connected());
  ASSERT_TRUE(before.Request("GET", "/ping"));

  // The files are replaced one after the other, so for a moment the new key stands beside the old
  // certificate. The polling below leaves time for a later load that finds the matching pair.
  ReplaceFile(other / "server.key", server_->dir.Path() / "served.key");
  ReplaceFile(other / "server.crt", server_->dir.Path() / "served.crt");
  std::string seen;
  // Each try makes a new connection, since a certificate is only presented in a handshake. The
  // client is given the new CA, so tries made before the reload are expected to fail and be
  // repeated.
  EXPECT_TRUE(Eventually([&] {
    TlsConnection after(Port(), other / "ca.crt", 0, kIoLimit);
    if (!after.Connected()) return false;
    seen = after.PeerCertificatePem();
    auto ping = after.Request("GET", "/ping");
    return ping && ping->status == 200u;
  }));
  EXPECT_EQ(seen, FirstCertificate(other / "server.crt"));
  // The connection made before goes on.
  auto again = before.Request("GET", "/ping");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
  EXPECT_TRUE(server_->process->WaitForOutput("the TLS certificate and key were loaded again"));
}

TEST_F(HttpsTest, CertificateThatCannotBeLoadedStopsTheStart) {
  const fs::path missing = server_->dir.Path() / "missing.crt";
  const fs::path garbage = server_->dir.Path() / "garbage.crt";
  {
    // The inner block closes the stream, so the text is on disk before the server reads it.
    std::ofstream out(garbage);
    out << "not a certificate\n";
  }
  const fs::path key = server_->dir.Path() / "served.key";
  struct Case {
    fs::path cert;
    fs::path key;
    std::string named;
  };
  // A certificate file that does not exist, one that is not PEM, and a good certificate whose key
  // file does not exist. The last reaches the key only because its certificate loads.
  const Case cases[] = {
      {missing, key, missing.string()},
      {garbage, key, garbage.string()},
      {server_->dir.Path() / "served.crt", server_->dir.Path() / "nokey.pem",
       (server_->dir.Path() / "nokey.pem").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // Replaces the text from SetUp for this case; the same TestServer is then started again with
    // it.
    server_->config.server_extra = "  tls:\n    certFile: \"" + c.cert.string() +
                                   "\"\n    keyFile: \"" + c.key.string() + "\"\n";
    ASSERT_FALSE(server_->Start());
    EXPECT_EQ(server_->process->Wait(), 1);
    // Both streams are searched together, so the test does not depend on which of them carries the
    // message.
    const std::string out = server_->process->Stdout() + server_->process->Stderr();
    EXPECT_THAT(out, HasSubstr("failed to start"));
    EXPECT_THAT(out, HasSubstr("server.tls: cannot load the"));
    EXPECT_THAT(out, HasSubstr(c.named));
  }
}

TEST_F(HttpsTest, WorkflowProxyAndUpgradeOverTls) {
  EchoAgent agent;
  // Must be set before Start, when the port of the agent is not yet in use by the server.
  server_->config.agent_port = agent.Port();
  Start();
  TlsConnection c(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(c.Connected());
  // The number in the query differs each time, so an answer left over from the first request could
  // not pass for the second.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Request("GET", "/workflows/runs?i=" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "GET /workflows/runs?i=" + std::to_string(i) + " body=");
  }
  auto posted = c.Request("POST", "/workflows/start", R"({"x":1})");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, R"(POST /workflows/start body={"x":1})");
  // The connection is still an HTTP connection of the server.
  auto ping = c.Request("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);

  // An upgrade: the tunnel carries bytes both ways inside TLS.
  TlsConnection ws(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(ws.Connected());
  ASSERT_TRUE(
      ws.Send("GET /workflows/ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: "
              "websocket\r\n\r\n"));
  auto switched = ws.Read();
  // The 101 head has no body: Read returns it with an empty body.
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 101u);
  // One short message and one that cannot fit in a single TLS record, which holds at most 16384
  // bytes: 100000 bytes need at least seven. The agent's 4096-byte buffer also returns it in 25
  // pieces or more.
  for (const std::string& message : {std::string("hello through tls"), std::string(100000, 'z')}) {
    ASSERT_TRUE(ws.Send(message));
    std::string echoed;
    ASSERT_TRUE(ws.ReadBytes(echoed, message.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not 100000
    // characters.
    EXPECT_TRUE(echoed == message) << echoed.size();
  }
}

TEST_F(HttpsTest, LargeDiagnosisDetailIsStreamedOverTls) {
  // A log whose lines are already in the form the detail writes them.
  const std::string header =
      R"({"additional_info":{"user_query":"q","workflow_id":"big"},"runtime":"r"})";
  // The log has one record per line, while the answer is expected as one JSON array of the same
  // records: "[" + header + "," + {"i":0,"msg":"step ok"} and so on to "]". Both strings grow
  // together, so body ends exactly one byte longer than content.
  std::string content = header + "\n";
  std::string body = "[" + header;
  // Stops once the log has reached 3 MiB, 3145728 bytes.
  for (int i = 0; content.size() < (3u << 20); ++i) {
    const std::string record = R"({"i":)" + std::to_string(i) + R"(,"msg":"step ok"})";
    content += record + "\n";
    body += "," + record;
  }
  body += "]";
  server_->dir.WriteFile(fs::path("workflow-logs") / "big.jsonl", content);
  Start();
  TlsConnection c(Port(), Ca(), 0, kIoLimit);
  ASSERT_TRUE(c.Connected());
  // The log may be listed only some time after the start, so the detail is not asked for until its
  // id shows up.
  ASSERT_TRUE(Eventually([&] {
    auto list = c.Request("GET", "/api/diagnosis");
    return list && list->body.find("\"big\"") != std::string::npos;
  }));
  // The second round on the same connection shows that the first chunked answer ended exactly
  // where it should; a stray byte would spoil the next one.
  for (int round = 0; round < 2; ++round) {
    auto detail = c.Request("GET", "/api/diagnosis/big/detail");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->status, 200u);
    EXPECT_EQ(detail->Header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(detail->body == body) << detail->body.size() << " bytes instead of " << body.size();
  }
  auto ping = c.Request("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
}

}  // namespace
}  // namespace morla::test
