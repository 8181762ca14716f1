// HTTPS on the server's port: TLS sessions over real loopback sockets, with
// certificates made by scripts/make-certs.sh.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "cli/server/http/test_server.h"
#include "pkg/tls/server_context.h"
#include "tests/support/tls_client.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing::ServerFixture;

// A directory of certificates made by the project's script: ca.crt,
// server.crt and server.key (for localhost and 127.0.0.1).
class CertDir {
 public:
  // The name and the process id keep directories apart, so instances alive together in one process
  // need different names: the constructor deletes whatever is at the path. A failed script is only
  // recorded here, since gtest's ASSERT macros cannot be used in a constructor.
  explicit CertDir(const std::string& name) {
    dir_ = fs::temp_directory_path() /
           ("morla-tls-session-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    ok_ = test::MakeCerts(dir_);
  }
  ~CertDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  std::string Path(const char* file) const { return (dir_ / file).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

using test::FirstCertificate;
using test::PlainExchange;
using test::ReplaceFile;
using TlsClient = test::TlsConnection;

// Streams "aaaaa" "bbbbb" "ccccc" as a chunked answer.
asio::awaitable<void> StreamHandler(Context& c) {
  const bool ok = co_await c.BeginStream(200, "text/plain; charset=utf-8");
  if (!ok) co_return;
  for (char ch = 'a'; ch <= 'c'; ++ch) {
    const std::string piece(5, ch);
    const bool wrote = co_await c.WriteChunk(piece);
    if (!wrote) co_return;
  }
  co_await c.EndStream();
}

void InstallWithStream(Router& engine, const webpage::FS& web) {
  testing::InstallRoutes(engine, web);
  engine.Handle({bhttp::verb::get}, "/t/stream", "StreamHandler", StreamHandler);
}

std::shared_ptr<tls::ReloadingContext> MakeTls(
    const CertDir& certs, std::chrono::milliseconds check = std::chrono::seconds(1)) {
  auto made = tls::ReloadingContext::Create(
      tls::ServerFiles{certs.Path("server.crt"), certs.Path("server.key"), ""}, check);
  // ASSERT macros need a void function, so a failure is only recorded here and the test goes on
  // with made.value.
  EXPECT_FALSE(made.err) << made.err.Text();
  return made.value;
}

// gtest builds a new fixture object for each test, so each one runs the script and gets
// certificates of its own. As a member, certs_ outlives the servers and clients in the test body.
class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.Ok()) << "scripts/make-certs.sh failed"; }
  CertDir certs_{"main"};
};

TEST_F(TlsSessionTest, AnswersKeepAlivePipelinedAndStreamed) {
  ServerFixture server(testing::TestWebTree(), InstallWithStream, std::nullopt, MakeTls(certs_));
  ASSERT_NE(server.Port(), 0);
  TlsClient c(server.Port(), certs_.Path("ca.crt"));
  ASSERT_TRUE(c.Connected()) << c.HandshakeError().message();
  // Several requests on one connection.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"message":"pong"})");
    EXPECT_TRUE(r->keep_alive);
  }
  // Two requests in one write: both answered in order (the second waits
  // decrypted in the TLS layer while the first is served).
  ASSERT_TRUE(
      c.Send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\nGET /t/stream HTTP/1.1\r\nHost: "
             "localhost\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"message":"pong"})");
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->Header("Transfer-Encoding"), "chunked");
  // The body is compared with the chunk framing already removed: three pieces of five bytes make
  // fifteen.
  EXPECT_EQ(second->body, "aaaaabbbbbccccc");
  // The connection goes on after the streamed answer, with the page too.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, testing::kTestIndex);
}

// Sends bytes that are no TLS hello, then tries old protocol versions, and ends with a good
// request, which shows that the failures ended only their own connections.
TEST_F(TlsSessionTest, RefusedHandshakesCloseOnlyTheirConnection) {
  ServerFixture server(testing::TestWebTree(), nullptr, std::nullopt, MakeTls(certs_));
  ASSERT_NE(server.Port(), 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain HTTP", "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"garbage", std::string(300, '\x16')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlainExchange(server.Port(), c.bytes);
    ASSERT_TRUE(got) << "the connection stayed open";
    // The refusal may carry bytes, such as a TLS alert, but must not hold an HTTP answer in plain
    // text.
    EXPECT_EQ(got->find("HTTP/"), std::string::npos) << *got;
  }
  // TLS 1.1 and older are refused.
  for (int version : {TLS1_1_VERSION, TLS1_VERSION}) {
    TlsClient old(server.Port(), "", version);
    EXPECT_FALSE(old.Connected()) << version;
  }
  // The server lives on.
  TlsClient ok(server.Port(), certs_.Path("ca.crt"));
  ASSERT_TRUE(ok.Connected());
  auto r = ok.Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(TlsSessionTest, SilentClientIsClosedAtTheHeadTimeLimit) {
  Limits limits = LimitsFromConfig(config::ServerConfig{});
  // The client sends nothing at all, so the handshake never gets going; the header time limit has
  // to cover that wait too.
  limits.header_timeout = std::chrono::milliseconds(300);
  ServerFixture server(testing::TestWebTree(), nullptr, limits, MakeTls(certs_));
  ASSERT_NE(server.Port(), 0);
  const auto began = std::chrono::steady_clock::now();
  auto got = PlainExchange(server.Port(), "");
  ASSERT_TRUE(got) << "a client that never sent a hello was kept";
  EXPECT_TRUE(got->empty());
  // Nine seconds is thirty times the 300 ms limit, which leaves room for a slow machine; a close
  // that took longer would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));
}

TEST_F(TlsSessionTest, StopSendsCloseNotifyToIdleConnections) {
  ServerFixture server(testing::TestWebTree(), nullptr, std::nullopt, MakeTls(certs_));
  ASSERT_NE(server.Port(), 0);
  TlsClient c(server.Port(), certs_.Path("ca.crt"));
  ASSERT_TRUE(c.Connected());
  // A full exchange comes first, so that the connection is established and idle when the stop
  // arrives.
  ASSERT_TRUE(c.Get("/ping"));
  // Stop from another thread while the client waits for the end.
  std::atomic<bool> stopped{false};
  Error stop_err;
  // Stop blocks until the server is done, so it runs beside the client, which waits in ReadEnd on
  // this thread.
  std::thread stopper([&] {
    stop_err = server.Stop(std::chrono::seconds(10));
    stopped = true;
  });
  const boost::system::error_code end = c.ReadEnd();
  // The join comes before stop_err is read, as the other thread writes it without a lock.
  stopper.join();
  EXPECT_FALSE(stop_err) << stop_err.Text();
  // Asio reports eof here only after the peer's close_notify; a bare TCP close would come out as
  // stream_truncated.
  EXPECT_EQ(end, asio::error::eof) << end.message();  // a clean close_notify
}

// Three directories take part: certs_ holds the first pair, other the second, and served the files
// the server reads. As only served changes, the expected certificates can be read from the other
// two at any time.
TEST_F(TlsSessionTest, RotatedCertificateServesNewConnections) {
  CertDir other("other");
  ASSERT_TRUE(other.Ok());
  // The served files are copies that the test replaces.
  CertDir served("served");
  ASSERT_TRUE(served.Ok());
  ReplaceFile(certs_.Path("server.crt"), served.Path("server.crt"));
  ReplaceFile(certs_.Path("server.key"), served.Path("server.key"));
  // An interval of 50 ms in place of the default second keeps the waits below short.
  auto holder = MakeTls(served, std::chrono::milliseconds(50));
  ServerFixture server(testing::TestWebTree(), nullptr, std::nullopt, holder);
  ASSERT_NE(server.Port(), 0);

  TlsClient before(server.Port(), "");
  ASSERT_TRUE(before.Connected());
  EXPECT_EQ(before.PeerCertificatePem(), FirstCertificate(certs_.Path("server.crt")));

  // A key that does not match the certificate: the last good pair stays.
  ReplaceFile(other.Path("server.crt"), served.Path("server.crt"));
  // 120 ms is more than two check intervals of 50 ms, so a check of the mismatched pair is due
  // before the next connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  {
    TlsClient during(server.Port(), "");
    ASSERT_TRUE(during.Connected());
    EXPECT_EQ(during.PeerCertificatePem(), FirstCertificate(certs_.Path("server.crt")));
    ASSERT_TRUE(during.Get("/ping"));
  }
  // The matching key arrives: new connections get the new certificate.
  ReplaceFile(other.Path("server.key"), served.Path("server.key"));
  std::string seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls, since the new pair need not be in use as soon as the file is replaced. The client
  // trusts the CA from other, so a handshake that still gets the old certificate is expected to
  // fail and is tried again after 50 ms. If none succeeds within 10 seconds, seen stays empty for
  // the comparison after the loop.
  while (std::chrono::steady_clock::now() < give_up) {
    TlsClient after(server.Port(), other.Path("ca.crt"));
    if (after.Connected()) {
      seen = after.PeerCertificatePem();
      auto r = after.Get("/ping");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200u);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, FirstCertificate(other.Path("server.crt")));
  // The connection made before goes on with the old certificate.
  auto r = before.Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

}  // namespace
}  // namespace morla::http
