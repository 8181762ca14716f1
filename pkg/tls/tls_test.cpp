// Server contexts against real handshakes on loopback, with certificates made by
// scripts/make-certs.sh.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/pem.h>

#include "pkg/tls/peer.h"
#include "pkg/tls/server_context.h"

namespace morla::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Stream = ssl::stream<tcp::socket>;

int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kScript = MORLA_SOURCE_ROOT "scripts/make-certs.sh";

// A CA with a server certificate (CN localhost, SANs localhost and 127.0.0.1) and
// an agent certificate for 127.0.0.1, in a directory of the test's own.
class ServerContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morla-tls-ctx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(Shell(kScript + " -d " + Path("") + " -a 127.0.0.1 >/dev/null"), 0);
  }
  void TearDown() override {
    if (acceptor_) asio::post(io_, [a = acceptor_] { a->close(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Replaces the server certificate and key with new ones of the same CA whose
  // first name is `name`, by renaming them over the old files.
  void Rotate(const std::string& name) {
    const fs::path staging = dir_ / ("staging-" + name);
    fs::create_directory(staging);
    fs::copy_file(dir_ / "ca.crt", staging / "ca.crt");
    fs::copy_file(dir_ / "ca.key", staging / "ca.key");
    ASSERT_EQ(
        Shell(kScript + " -d " + staging.string() + " -s " + name + " -s 127.0.0.1 >/dev/null"), 0);
    fs::rename(staging / "server.key", dir_ / "server.key");
    fs::rename(staging / "server.crt", dir_ / "server.crt");
  }

  // Accepts connections and shakes hands with the holder's current context.
  void Serve(std::shared_ptr<ReloadingContext> holder) {
    holder_ = std::move(holder);
    acceptor_ =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    server_ = std::make_shared<ServerSide>();
    asio::co_spawn(io_, AcceptLoop(acceptor_, holder_, server_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  struct ServerSide {
    std::mutex mu;
    std::vector<std::string> client_addresses;  // IP SANs of each verified client
    std::vector<bool> client_names_loopback;
    int failures = 0;  // handshakes that failed
  };

  // Waits (for at most 10 s) until `done` holds of what the server saw.
  template <class F>
  bool PollServer(F done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(server_->mu);
        if (done(*server_)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  static asio::awaitable<void> ServeOne(std::shared_ptr<Stream> stream,
                                        std::shared_ptr<ServerSide> side) {
    asio::steady_timer deadline(stream->get_executor(), 10s);
    deadline.async_wait([stream](boost::system::error_code ec) {
      if (!ec) stream->lowest_layer().close();
    });
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, kAwait);
    deadline.cancel();
    if (ec) {
      std::lock_guard lock(side->mu);
      ++side->failures;
      co_return;
    }
    X509Ptr peer = PeerCertificate(stream->native_handle());
    {
      std::lock_guard lock(side->mu);
      for (const auto& a : CertificateAddresses(peer.get())) side->client_addresses.push_back(a);
      side->client_names_loopback.push_back(CertificateNamesAddress(peer.get(), "127.0.0.1"));
    }
    // Keeps the connection until the client closes it.
    char byte;
    co_await stream->async_read_some(asio::buffer(&byte, 1), kAwait);
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                          std::shared_ptr<ReloadingContext> holder,
                                          std::shared_ptr<ServerSide> side) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) co_return;
      auto ctx = holder->Current();
      auto stream = std::make_shared<Stream>(std::move(socket), *ctx);
      asio::co_spawn(acceptor->get_executor(), ServeOne(stream, side), asio::detached);
    }
  }

  struct ClientResult {
    bool ok = false;
    std::string error;
    std::string server_cn;
    std::string version;
  };

  static asio::awaitable<ClientResult> Handshake(unsigned short port,
                                                 std::shared_ptr<ssl::context> ctx) {
    ClientResult r;
    auto exec = co_await asio::this_coro::executor;
    auto stream = std::make_shared<Stream>(exec, *ctx);
    auto [cerr] = co_await stream->lowest_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
    if (cerr) {
      r.error = cerr.message();
      co_return r;
    }
    asio::steady_timer deadline(exec, 10s);
    deadline.async_wait([stream](boost::system::error_code ec) {
      if (!ec) stream->lowest_layer().close();
    });
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::client, kAwait);
    deadline.cancel();
    if (ec) {
      r.error = ec.message();
      co_return r;
    }
    r.ok = true;
    X509Ptr peer = PeerCertificate(stream->native_handle());
    r.server_cn = CommonName(peer.get());
    r.version = SSL_get_version(stream->native_handle());
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    co_return r;
  }

  // A client that trusts the CA; with the agent's certificate when `with_cert`.
  std::shared_ptr<ssl::context> Client(bool with_cert, int max_version = 0,
                                       const char* ciphers = nullptr) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->load_verify_file(Path("ca.crt"));
    ctx->set_verify_mode(ssl::verify_peer);
    if (with_cert) {
      ctx->use_certificate_chain_file(Path("agent-127.0.0.1.crt"));
      ctx->use_private_key_file(Path("agent-127.0.0.1.key"), ssl::context::pem);
    }
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(ctx->native_handle(), 0);
      SSL_CTX_set_max_proto_version(ctx->native_handle(), max_version);
    }
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx->native_handle(), ciphers);
    return ctx;
  }

  ClientResult Connect(std::shared_ptr<ssl::context> ctx) {
    return asio::co_spawn(io_, Handshake(port_, std::move(ctx)), asio::use_future).get();
  }

  fs::path dir_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<ReloadingContext> holder_;
  std::shared_ptr<ServerSide> server_;
};

TEST_F(ServerContextTest, ProtocolVersionsAndSuites) {
  auto holder = ReloadingContext::Create({Path("server.crt"), Path("server.key"), ""});
  ASSERT_FALSE(holder.err) << holder.err.Text();
  Serve(holder.value);
  struct Case {
    const char* name;
    int max_version;
    const char* ciphers;
    bool ok;
    const char* version;
  };
  const Case cases[] = {
      {"TLS 1.3", 0, nullptr, true, "TLSv1.3"},
      {"TLS 1.2 with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true, "TLSv1.2"},
      {"TLS 1.2 with ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, "TLSv1.2"},
      {"TLS 1.2 with CBC only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false, ""},
      {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false, ""},
      {"TLS 1.0", TLS1_VERSION, "ALL:@SECLEVEL=0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResult r = Connect(Client(false, c.max_version, c.ciphers));
    EXPECT_EQ(r.ok, c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(r.version, c.version);
      EXPECT_EQ(r.server_cn, "localhost");
    }
  }
}

TEST_F(ServerContextTest, RotatesWithoutARestart) {
  auto holder = ReloadingContext::Create({Path("server.crt"), Path("server.key"), ""}, 0ms);
  ASSERT_FALSE(holder.err) << holder.err.Text();
  Serve(holder.value);
  EXPECT_EQ(Connect(Client(false)).server_cn, "localhost");
  EXPECT_EQ(holder.value->Generation(), 1u);

  Rotate("rotated.example");
  ClientResult r = Connect(Client(false));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.server_cn, "rotated.example");
  EXPECT_EQ(holder.value->Generation(), 2u);

  // A key file caught half written: the last good context stays in use.
  { std::ofstream(Path("server.key"), std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nMIGH"; }
  r = Connect(Client(false));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.server_cn, "rotated.example");
  EXPECT_EQ(holder.value->Generation(), 2u);
  EXPECT_THAT(holder.value->LastError().Text(),
              HasSubstr("cannot load the private key " + Path("server.key")));

  // Once the pair is whole again it is taken up.
  Rotate("third.example");
  r = Connect(Client(false));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.server_cn, "third.example");
  EXPECT_EQ(holder.value->Generation(), 3u);
  EXPECT_FALSE(holder.value->LastError());
}

TEST_F(ServerContextTest, ChecksTheFilesOncePerInterval) {
  auto holder = ReloadingContext::Create({Path("server.crt"), Path("server.key"), ""}, 1h);
  ASSERT_FALSE(holder.err);
  auto first = holder.value->Current();
  Rotate("later.example");
  EXPECT_EQ(holder.value->Current(), first);
  EXPECT_EQ(holder.value->Generation(), 1u);
}

TEST_F(ServerContextTest, MutualTlsRequiresACertificateOfTheCA) {
  auto holder = ReloadingContext::Create({Path("server.crt"), Path("server.key"), Path("ca.crt")});
  ASSERT_FALSE(holder.err) << holder.err.Text();
  Serve(holder.value);
  // No certificate: refused. TLS 1.3 may finish the client's side of the handshake
  // before the server has looked at its certificate, so the server's count decides.
  Connect(Client(false));
  ASSERT_TRUE(PollServer([](ServerSide& s) { return s.failures == 1; }));

  // A certificate of another CA is refused as well.
  const fs::path other = dir_ / "other";
  ASSERT_EQ(Shell(kScript + " -d " + other.string() + " -a 127.0.0.1 >/dev/null"), 0);
  auto foreign = std::make_shared<ssl::context>(ssl::context::tls_client);
  foreign->load_verify_file(Path("ca.crt"));
  foreign->use_certificate_chain_file((other / "agent-127.0.0.1.crt").string());
  foreign->use_private_key_file((other / "agent-127.0.0.1.key").string(), ssl::context::pem);
  Connect(foreign);
  ASSERT_TRUE(PollServer([](ServerSide& s) { return s.failures == 2; }));

  const ClientResult r = Connect(Client(true));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(PollServer([](ServerSide& s) { return !s.client_names_loopback.empty(); }));
  std::lock_guard lock(server_->mu);
  EXPECT_EQ(server_->failures, 2);
  EXPECT_THAT(server_->client_addresses, ::testing::ElementsAre("127.0.0.1"));
  EXPECT_THAT(server_->client_names_loopback, ::testing::ElementsAre(true));
}

// The address test of a certificate, over the forms an address takes.
TEST_F(ServerContextTest, CertificateNamesAddress) {
  ASSERT_EQ(Shell(kScript + " -d " + Path("") + " -a 10.0.0.5,fd00::5 >/dev/null"), 0);
  FILE* f = std::fopen(Path("agent-10.0.0.5.crt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ASSERT_TRUE(cert);
  struct Case {
    const char* address;
    bool named;
  };
  const Case cases[] = {
      {"10.0.0.5", true},
      {"::ffff:10.0.0.5", true},
      {"fd00::5", true},
      {"[fd00::5]", true},
      {"fd00:0:0::5", true},
      {"10.0.0.6", false},
      {"127.0.0.1", false},
      {"fd00::6", false},
      {"agent 10.0.0.5", false},
      {"10.0.0.5:7071", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CertificateNamesAddress(cert.get(), c.address), c.named) << c.address;
  EXPECT_THAT(CertificateAddresses(cert.get()), ::testing::ElementsAre("10.0.0.5", "fd00::5"));
  EXPECT_EQ(CommonName(cert.get()), "agent 10.0.0.5");
  EXPECT_FALSE(CertificateNamesAddress(nullptr, "10.0.0.5"));
}

TEST_F(ServerContextTest, RefusesUnusableFiles) {
  const fs::path other = dir_ / "other";
  ASSERT_EQ(Shell(kScript + " -d " + other.string() + " >/dev/null"), 0);
  struct Case {
    ServerFiles files;
    std::string error;
  };
  const Case cases[] = {
      {{"", Path("server.key"), ""}, "TLS needs a certificate file and a key file"},
      {{Path("nope.crt"), Path("server.key"), ""},
       "cannot load the certificate " + Path("nope.crt")},
      {{Path("server.crt"), Path("nope.key"), ""},
       "cannot load the private key " + Path("nope.key")},
      {{Path("server.crt"), (other / "server.key").string(), ""},
       "cannot load the private key " + (other / "server.key").string() + ": key values mismatch"},
      {{Path("server.crt"), Path("server.key"), Path("server.key")},
       "cannot load the client CA file " + Path("server.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto made = ReloadingContext::Create(c.files);
    ASSERT_TRUE(made.err);
    EXPECT_THAT(made.err.Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace morla::tls
