// Mutual TLS on the agent port of the real morla-server, with the real morla-agent and
// certificates made by scripts/make-certs.sh: an agent with a certificate naming its
// address is registered and scanned through the API; no certificate, another CA's
// certificate, a certificate naming another address and a plain agent are refused,
// logged, and cannot take the registered agent's place; allowAnyAddress lets a
// certificate of the CA through whatever it names; the server's certificate is
// rotated without a restart.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cli/agent/agent_process.h"
#include "pkg/rpc/tls_io.h"
#include "tests/agent/io_runner.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::AgentProcess;
using asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a refused connection or handshake is data the test can check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Turns the wait status from std::system into the command's exit code: a script ending with exit 1
// gives 1, not the raw encoded status. -1 stands for a command that was ended by a signal or could
// not be started.
int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// good: a CA, the server's certificate for 127.0.0.1, agents for 127.0.0.1 and for
// 10.9.9.9; other: another CA with an agent for 127.0.0.1.
struct Certs {
  fs::path dir, good, other;
  // The two literals are joined at compile time with no separator, so MORLA_SOURCE_ROOT has to be
  // a string literal ending in a slash. As a member initializer it is ready before the constructor
  // body runs the script.
  const std::string script = MORLA_SOURCE_ROOT "scripts/make-certs.sh";

  Certs() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morla-agent-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    good = dir / "good";
    other = dir / "other";
    // EXPECT and not ASSERT, because ASSERT returns from the function with a value expression that
    // a constructor does not allow.
    EXPECT_EQ(Shell(script + " -d " + good.string() +
                    " -s 127.0.0.1 -a 127.0.0.1 -a 10.9.9.9 >/dev/null"),
              0);
    EXPECT_EQ(Shell(script + " -d " + other.string() + " -a 127.0.0.1 >/dev/null"), 0);
  }
  ~Certs() {
    // The overload taking an error code reports failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // A new server certificate and key from the same CA, written over the old ones.
  bool RenewServer() const {
    return Shell(script + " -d " + good.string() + " -s 127.0.0.1 >/dev/null") == 0;
  }

  // Builds the YAML given to the server as extra configuration. The indentation matters:
  // allowAnyAddress has to line up with certFile to belong to rpc.tls. With false the key is left
  // out altogether, so the server's default is what gets tested.
  std::string ServerTls(bool allow_any_address) const {
    return "rpc:\n  tls:\n    certFile: \"" + (good / "server.crt").string() +
           "\"\n    keyFile: \"" + (good / "server.key").string() + "\"\n    clientCAFile: \"" +
           (good / "ca.crt").string() + "\"\n" +
           (allow_any_address ? "    allowAnyAddress: true\n" : "");
  }
};

// Returns null after recording the failure, since ASSERT cannot be used in a function that returns
// a value; callers check the pointer with ASSERT_TRUE.
std::unique_ptr<TestServer> Started(const std::string& extra) {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  if (s.err) return nullptr;
  s.value->config.log_level = "info";
  s.value->config.extra = extra;
  Error err = s.value->StartServing();
  EXPECT_FALSE(err) << err.Text();
  if (err) return nullptr;
  // A member of a local is not moved implicitly on return, so the unique_ptr needs the explicit
  // move.
  return std::move(s.value);
}

// The short reconnect bounds make an agent that is turned away try again quickly, within the
// tests' 20 second waits. An empty `tls` gives an agent that speaks without TLS.
std::vector<std::string> AgentArgs(int port, const std::vector<std::string>& tls) {
  std::vector<std::string> args = {MORLA_AGENT_BINARY,
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--client-id",
                                   "tls-agent",
                                   "--reconnect-min",
                                   "50ms",
                                   "--reconnect-max",
                                   "200ms"};
  args.insert(args.end(), tls.begin(), tls.end());
  return args;
}

std::vector<std::string> TlsFlags(const fs::path& dir, const std::string& agent,
                                  const fs::path& ca_dir) {
  return {"--tls-cert", (dir / ("agent-" + agent + ".crt")).string(),
          "--tls-key",  (dir / ("agent-" + agent + ".key")).string(),
          "--tls-ca",   (ca_dir / "ca.crt").string()};
}

std::string Clients(const TestServer& s) {
  auto r = HttpGet(s.config.server_port, "/api/clients");
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.err ? "" : r.value.body;
}

// A cluster of 127.0.0.1; its id.
std::string LocalCluster(const TestServer& s) {
  auto created = HttpRequest("POST", "127.0.0.1", s.config.server_port, "/api/clusters",
                             R"({"name":"local","hosts":["127.0.0.1"],"rules":{"pids":[1]}})",
                             {{"Content-Type", "application/json"}});
  EXPECT_FALSE(created.err) << created.err.Text();
  if (created.err) return "";
  EXPECT_EQ(created.value.status, 200) << created.value.body;
  // The id is serialized back to JSON text and goes straight into the scan URL: a numeric id 7
  // becomes "7". A string id would keep its quotes and break the path.
  return boost::json::serialize(boost::json::parse(created.value.body).at("data").at("id"));
}

int Scan(const TestServer& s, const std::string& cluster) {
  auto r =
      HttpRequest("POST", "127.0.0.1", s.config.server_port, "/api/clusters/" + cluster + "/scan",
                  "{}", {{"Content-Type", "application/json"}});
  EXPECT_FALSE(r.err) << r.err.Text();
  // 0 is no HTTP status, so a failed request cannot pass for the expected 200.
  return r.err ? 0 : r.value.status;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// What a TLS client made in the test saw: the handshake's error, the server's
// certificate (PEM-free DER) when it got one.
struct Dialled {
  boost::system::error_code ec;
  std::string server_der;
};

// Connects, shakes hands, records the server's certificate and then reads one byte. `ctx` is a
// plain pointer and has to outlive the coroutine; Dial ensures this by blocking until it is done.
asio::awaitable<Dialled> DialTls(std::uint16_t port, SSL_CTX* ctx) {
  Dialled out;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) {
    out.ec = cec;
    co_return out;
  }
  auto ssl = rpc::NewLinkSsl(ctx, socket, rpc::TlsRole::kClient);
  if (ssl.err) {
    out.ec = asio::error::invalid_argument;
    co_return out;
  }
  out.ec = co_await rpc::TlsHandshake(socket, ssl.value.get(), 10s);
  // This runs even after a failed handshake, so server_der may be filled while ec is set. The get1
  // call hands over a reference of our own, which X509_free below gives back.
  if (X509* cert = SSL_get1_peer_certificate(ssl.value.get())) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. On
    // failure n is not positive and server_der stays empty.
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.server_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  // TLS 1.3: a refused certificate is told after the client's handshake ends; a
  // read shows it.
  if (!out.ec) {
    char byte;
    // An accepted client gets a byte here because the server speaks first, asking for
    // system.os_info; the byte itself is of no interest.
    auto [rec, n] = co_await rpc::TlsReadSome(socket, ssl.value.get(), asio::buffer(&byte, 1));
    (void)n;
    out.ec = rec;
  }
  co_return out;
}

std::unique_ptr<SSL_CTX, CtxDeleter> ClientCtx(const Certs& certs, bool with_cert) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (with_cert) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), (certs.good / "agent-127.0.0.1.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), (certs.good / "agent-127.0.0.1.key").c_str(),
                                SSL_FILETYPE_PEM);
  }
  SSL_CTX_load_verify_locations(ctx.get(), (certs.good / "ca.crt").c_str(), nullptr);
  // The client checks the server too, so a handshake error can come from either side.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Dialled Dial(IoRunner& io, std::uint16_t port, SSL_CTX* ctx) {
  // get() blocks the calling thread, so the context has to be run by another one. The strand keeps
  // the handlers of one dial from running at the same time.
  return asio::co_spawn(asio::make_strand(io.Context()), DialTls(port, ctx), asio::use_future)
      .get();
}

// Gives the same DER form as Dialled::server_der, so the file and the certificate seen on the wire
// can be compared as strings. An unreadable or unparsable file gives an empty string.
std::string DerOfPem(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST(AgentTlsTest, CertifiedAgentIsServedAndOthersCannotTakeItsPlace) {
  Certs certs;
  auto s = Started(certs.ServerTls(false));
  ASSERT_TRUE(s);
  const int port = s->config.rpc_port;

  AgentProcess agent(AgentArgs(port, TlsFlags(certs.good, "127.0.0.1", certs.good)));
  // The text stops after the colon because the kernel picks the agent's port.
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: 127.0.0.1:", 20s))
      << s->process->Stdout() << agent.Log();
  ASSERT_TRUE(s->process->WaitForOutput("Client OS Info: &{", 20s)) << s->process->Stdout();
  EXPECT_EQ(Clients(*s), R"({"data":["127.0.0.1"]})");
  const std::string cluster = LocalCluster(*s);
  EXPECT_EQ(Scan(*s, cluster), 200);

  // Each refused one connects from the registered agent's address.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* logged;
  };
  // The first two cases each break one condition only: the right address from the wrong CA, then
  // the right CA with the wrong address.
  const std::vector<Case> cases = {
      {"another CA", TlsFlags(certs.other, "127.0.0.1", certs.good),
       "TLS handshake failed: certificate verify failed"},
      {"naming another address", TlsFlags(certs.good, "10.9.9.9", certs.good),
       "does not name 127.0.0.1"},
      {"plain", {}, "TLS handshake failed: "},
  };
  for (const Case& c : cases) {
    AgentProcess intruder(AgentArgs(port, c.flags));
    EXPECT_TRUE(s->process->WaitForOutput(c.logged, 20s)) << c.name << "\n"
                                                          << s->process->Stdout() << intruder.Log();
    EXPECT_THAT(s->process->Stdout(), HasSubstr("level=WARN")) << c.name;
    EXPECT_EQ(Clients(*s), R"({"data":["127.0.0.1"]})") << c.name;
    EXPECT_EQ(Scan(*s, cluster), 200) << c.name;
  }

  // A client without a certificate, made in the test.
  IoRunner io;
  auto no_cert = ClientCtx(certs, false);
  Dialled d = Dial(io, static_cast<std::uint16_t>(port), no_cert.get());
  EXPECT_TRUE(d.ec);
  EXPECT_TRUE(
      s->process->WaitForOutput("TLS handshake failed: peer did not return a certificate", 20s))
      << s->process->Stdout();

  // Refusals named the address; the agent was never disconnected.
  const std::string out = s->process->Stdout();
  EXPECT_THAT(out, HasSubstr("Refused agent connection from 127.0.0.1:"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Client disconnected")));
  EXPECT_EQ(Scan(*s, cluster), 200);
}

TEST(AgentTlsTest, AllowAnyAddressTakesACertificateNamingAnotherAddress) {
  Certs certs;
  auto s = Started(certs.ServerTls(true));
  ASSERT_TRUE(s);
  // The same certificate is refused in the test above, where allowAnyAddress is not set.
  AgentProcess agent(AgentArgs(s->config.rpc_port, TlsFlags(certs.good, "10.9.9.9", certs.good)));
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: 127.0.0.1:", 20s))
      << s->process->Stdout() << agent.Log();
  const std::string cluster = LocalCluster(*s);
  EXPECT_EQ(Scan(*s, cluster), 200);
}

TEST(AgentTlsTest, ServerCertificateIsRotatedWithoutRestart) {
  Certs certs;
  auto s = Started(certs.ServerTls(false));
  ASSERT_TRUE(s);
  const auto port = static_cast<std::uint16_t>(s->config.rpc_port);
  IoRunner io;
  // The context holds the client's certificate and CA in memory and serves the dials before and
  // after the renewal, which works because the CA stays the same.
  auto ctx = ClientCtx(certs, true);
  Dialled before = Dial(io, port, ctx.get());
  ASSERT_FALSE(before.ec) << before.ec.message();
  EXPECT_EQ(before.server_der, DerOfPem(certs.good / "server.crt"));

  const std::string old_der = before.server_der;
  ASSERT_TRUE(certs.RenewServer());
  const std::string new_der = DerOfPem(certs.good / "server.crt");
  // Without this check an unchanged certificate would let the poll below succeed at once and prove
  // nothing.
  ASSERT_NE(new_der, old_der);
  // The files are looked at once a second.
  std::string seen;
  ASSERT_TRUE(agent::PollUntil(
      [&] {
        // Each round needs a new connection, since the certificate is presented during the
        // handshake. A failed dial counts as "not yet" and is tried again.
        Dialled d = Dial(io, port, ctx.get());
        seen = d.server_der;
        return !d.ec && seen == new_der;
      },
      20s));

  // An agent connecting now is served with the new certificate.
  AgentProcess agent(AgentArgs(s->config.rpc_port, TlsFlags(certs.good, "127.0.0.1", certs.good)));
  EXPECT_TRUE(s->process->WaitForOutput("Client connected: 127.0.0.1:", 20s))
      << s->process->Stdout() << agent.Log();
}

TEST(AgentTlsTest, UnusableFilesStopTheServerAtStart) {
  Certs certs;
  auto s = TestServer::Create(false);
  ASSERT_FALSE(s.err) << s.err.Text();
  std::string extra = certs.ServerTls(false);
  const std::string ca = (certs.good / "ca.crt").string();
  // Only the CA path is changed, so the certificate and key stay usable and the failure can be put
  // down to the CA file. The search relies on ServerTls writing the path exactly as `ca` spells
  // it.
  extra.replace(extra.find(ca), ca.size(), (certs.dir / "missing.crt").string());
  s.value->config.extra = extra;
  ASSERT_FALSE(s.value->Start());
  // Waiting for the exit first means the output read below is that of a finished process.
  EXPECT_EQ(s.value->process->Wait(), 1);
  const std::string out = s.value->process->Stdout() + s.value->process->Stderr();
  EXPECT_THAT(out, HasSubstr("failed to start"));
  EXPECT_THAT(out, HasSubstr("rpc.tls: "));
  EXPECT_THAT(out, HasSubstr("missing.crt"));
}

}  // namespace
}  // namespace morla::test
