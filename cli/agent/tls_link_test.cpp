// The real morla-agent binary over TLS against a TLS server made in the test (an
// acceptor whose context requires a client certificate, the link's own handshake),
// with certificates made by scripts/make-certs.sh; the JSON-RPC connection inside is
// the one the server uses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/agent/agent_process.h"
#include "cli/agent/options.h"
#include "cli/agent/tls_link.h"
#include "pkg/protocol/methods.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/router.h"

namespace morla::agent {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Errors come back as a value in the tuple instead of as an exception, so AcceptLoop can end
// quietly when its acceptor is closed.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Gives the exit status of the command, or -1 when it was killed by a signal or could not be
// started, so a test for status 2 can't be met by a crash.
int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Certificates for every test: a CA with a server certificate for 127.0.0.1 and an
// agent certificate for 127.0.0.1; another CA with the same; and a server
// certificate of the first CA that names only 10.9.9.9.
class Certs {
 public:
  // The directories are made at the first call, shared by the tests of this process and removed
  // when it exits.
  static const Certs& Get() {
    static Certs certs;
    return certs;
  }
  fs::path good, other, wrong_name, dir;

  ~Certs() {
    // With an error code, remove_all reports a failed removal without throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

 private:
  Certs() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/morla-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    good = dir / "good";
    other = dir / "other";
    wrong_name = dir / "wrong-name";
    const std::string script = MORLA_SOURCE_ROOT "scripts/make-certs.sh";
    EXPECT_EQ(Shell(script + " -d " + good.string() + " -a 127.0.0.1 >/dev/null"), 0);
    EXPECT_EQ(Shell(script + " -d " + other.string() + " -a 127.0.0.1 >/dev/null"), 0);
    // With ca.crt and ca.key already in place, the script signs with them instead of making a new
    // CA. The resulting server certificate passes the CA check and can fail only on its address.
    fs::create_directory(wrong_name);
    fs::copy_file(good / "ca.crt", wrong_name / "ca.crt");
    fs::copy_file(good / "ca.key", wrong_name / "ca.key");
    EXPECT_EQ(Shell(script + " -d " + wrong_name.string() + " -s 10.9.9.9 >/dev/null"), 0);
  }
};

// Counted on the server's thread and read by the test thread, hence the mutex.
struct Heartbeats {
  std::mutex mu;
  std::size_t count = 0;
};

asio::awaitable<rpc::HandlerResult> CountHeartbeat(std::shared_ptr<Heartbeats> hb) {
  // The body has no co_await, so the lock is never held across a suspension and is released by the
  // thread that took it.
  std::lock_guard lock(hb->mu);
  ++hb->count;
  co_return rpc::HandlerResult::Null();
}

// What the TLS server saw.
struct ServerLog {
  // Guards the fields below: the server's thread fills them while the test thread reads.
  std::mutex mu;
  std::vector<std::string> failures;      // handshakes that failed, with the reason
  std::vector<std::string> client_names;  // CN of each client certificate
  std::vector<std::string> client_certs;  // DER of each client certificate
  // Connections whose handshake succeeded, waiting to be fetched with Next.
  std::deque<std::shared_ptr<rpc::RpcConnection>> conns;

  std::size_t Failures() {
    std::lock_guard lock(mu);
    return failures.size();
  }
  // Hands out each connection once and returns null when none is waiting, so it can serve as a
  // polling condition. It takes mu itself and must not be called with mu held.
  std::shared_ptr<rpc::RpcConnection> Next() {
    std::lock_guard lock(mu);
    if (conns.empty()) return nullptr;
    auto c = conns.front();
    conns.pop_front();
    return c;
  }
};

// The DER bytes of a certificate.
std::string Der(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return "";
  // Built with an explicit length because DER may contain zero bytes.
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string PeerDer(SSL* ssl) {
  // This call returns a reference of its own, so the certificate must be freed here; the session
  // keeps its own.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string der = Der(cert);
  X509_free(cert);
  return der;
}

// Yields the same bytes as PeerDer for the same certificate, so a file can be compared with what
// the agent presented. Empty when the file can't be read or holds no certificate.
std::string FileDer(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  std::string der = Der(cert);
  X509_free(cert);
  return der;
}

std::string SubjectCN(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  // Zeroed, so a subject without a common name gives an empty string.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn - 1);
  X509_free(cert);
  return cn;
}

// Runs detached, so it takes its arguments by value and keeps them alive in its own frame. It ends
// either with one entry in failures or with one entry each in names, certificates and connections.
asio::awaitable<void> ServeOne(tcp::socket socket, std::shared_ptr<ssl::context> ctx,
                               std::shared_ptr<ServerLog> log,
                               std::shared_ptr<rpc::Router> router) {
  auto session = rpc::NewLinkSsl(ctx->native_handle(), socket, rpc::TlsRole::kServer);
  if (session.err) {
    std::lock_guard lock(log->mu);
    log->failures.push_back(session.err.Text());
    co_return;
  }
  auto ec = co_await rpc::TlsHandshake(socket, session.value.get(), 10s);
  // Locked only after the handshake, so the mutex isn't held while waiting for the peer. One lock
  // covers the three entries below: a test that gets the connection also finds its name and
  // certificate.
  std::lock_guard lock(log->mu);
  if (ec) {
    log->failures.push_back(TlsErrorText(ec, session.value.get()));
    co_return;
  }
  log->client_names.push_back(SubjectCN(session.value.get()));
  log->client_certs.push_back(PeerDer(session.value.get()));
  log->conns.push_back(
      rpc::RpcConnection::Create(std::move(socket), std::move(session.value), router));
}

// Each socket gets its own coroutine, so a slow or failing handshake doesn't hold up the next
// agent. The loop ends at the first accept error, which closing the acceptor brings about.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<ssl::context> ctx, std::shared_ptr<ServerLog> log,
                                 std::shared_ptr<rpc::Router> router) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), ServeOne(std::move(socket), ctx, log, router),
                   asio::detached);
  }
}

template <class R>
asio::awaitable<Result<R>> CallNoParams(std::shared_ptr<rpc::RpcConnection> conn,
                                        std::string method) {
  // The answer is decoded into r, which lives in the coroutine's frame and so outlasts the wait. A
  // failed call leaves its error in r.err.
  Result<R> r;
  r.err = co_await conn->Call(std::move(method), &r.value);
  co_return r;
}

asio::awaitable<Result<protocol::ScanResponse>> CallScan(std::shared_ptr<rpc::RpcConnection> conn,
                                                         protocol::ScanRequest req) {
  Result<protocol::ScanResponse> r;
  r.err = co_await conn->Call(std::string(protocol::kMethodScan), req, &r.value);
  co_return r;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Posted, because the acceptor and the connections are in use on the server's thread and must
    // be closed there.
    asio::post(io_, [this] {
      if (acceptor_) acceptor_->close();
      while (auto c = log_->Next()) c->Close();
    });
    // Must come after the post and before the join: without the guard, run() returns once the
    // remaining work is done; with it, the join would wait forever.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Serves TLS with the server certificate of `dir`, requiring a client
  // certificate of the first CA.
  void Serve(const fs::path& dir) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // These overloads throw on a missing or bad file, which fails the test at once.
    ctx->use_certificate_chain_file((dir / "server.crt").string());
    ctx->use_private_key_file((dir / "server.key").string(), ssl::context::pem);
    // Taken from the first CA whatever `dir` is, so `dir` changes only what the server presents
    // and not which agents it accepts.
    ctx->load_verify_file((Certs::Get().good / "ca.crt").string());
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);

    router_ = std::make_shared<rpc::Router>();
    auto hb = heartbeats_;
    router_->Register(
        std::string(protocol::kMethodHeartbeat),
        [hb](rpc::RpcConnection&, const rpc::RpcRequest&) { return CountHeartbeat(hb); });
    // Port 0 lets the kernel choose a free port. The constructor already listens, so an agent
    // started right after Serve can connect.
    acceptor_ =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, AcceptLoop(acceptor_, ctx, log_, router_), asio::detached);
    // Started last, so the members set above are complete before the second thread sees them.
    thread_ = std::thread([this] { io_.run(); });
  }

  // Valid only after Serve, because port_ is 0 until then. The short intervals let heartbeats and
  // reconnects show up within a fraction of a second.
  std::vector<std::string> AgentArgs(const std::vector<std::string>& tls) {
    std::vector<std::string> args = {MORLA_AGENT_BINARY,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port_),
                                     "--client-id",
                                     "tls-agent",
                                     "--heartbeat-interval",
                                     "150ms",
                                     "--reconnect-min",
                                     "50ms",
                                     "--reconnect-max",
                                     "200ms"};
    args.insert(args.end(), tls.begin(), tls.end());
    return args;
  }

  static std::vector<std::string> TlsFlags(const fs::path& dir) {
    return {"--tls-cert", (dir / "agent-127.0.0.1.crt").string(),
            "--tls-key",  (dir / "agent-127.0.0.1.key").string(),
            "--tls-ca",   (dir / "ca.crt").string()};
  }

  // Runs the coroutine on the server's thread and blocks the test thread until its result is
  // there. Called on the server's thread itself it would wait forever.
  template <class A>
  auto Run(A&& awaitable) {
    return asio::co_spawn(io_, std::forward<A>(awaitable), asio::use_future).get();
  }

  // Declared first and therefore destroyed last, after the acceptor that depends on it.
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do, for instance between two connections.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<ServerLog> log_ = std::make_shared<ServerLog>();
  std::shared_ptr<Heartbeats> heartbeats_ = std::make_shared<Heartbeats>();
  std::shared_ptr<rpc::Router> router_;
};

TEST_F(TlsServerTest, AgentWithACertificateIsServedThroughTls) {
  Serve(Certs::Get().good);
  AgentProcess agent(AgentArgs(TlsFlags(Certs::Get().good)));
  std::shared_ptr<rpc::RpcConnection> conn;
  // Next removes what it returns, so the condition stores the connection in the same step; a
  // second call would not find it again.
  ASSERT_TRUE(PollUntil([&] { return (conn = log_->Next()) != nullptr; })) << agent.Log();
  {
    std::lock_guard lock(log_->mu);
    EXPECT_THAT(log_->client_names, ::testing::ElementsAre("agent 127.0.0.1"));
  }

  auto info = Run(CallNoParams<protocol::OSInfoResponse>(conn, "system.os_info"));
  ASSERT_FALSE(info.err) << info.err.Text() << agent.Log();
  EXPECT_EQ(info.value.OS, "linux");

  // A scan answer of many TLS records comes through whole.
  protocol::ScanRequest all;
  // The request carries no rule and selects every process, so the agent must find itself in its
  // own answer.
  auto scan = Run(CallScan(conn, all));
  ASSERT_FALSE(scan.err) << scan.err.Text();
  ASSERT_TRUE(scan.value.Processes);
  bool found_agent = false;
  for (const auto& p : *scan.value.Processes) found_agent |= p.PID == agent.Pid();
  EXPECT_TRUE(found_agent);

  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(heartbeats_->mu);
    // One heartbeat could be sent just at connecting; a second shows that the interval repeats.
    return heartbeats_->count >= 2;
  })) << agent.Log();

  // The server ends the link: the agent comes back over TLS.
  conn->Close();
  std::shared_ptr<rpc::RpcConnection> again;
  // The first connection has already left the queue, so whatever turns up here is a new one.
  ASSERT_TRUE(PollUntil([&] { return (again = log_->Next()) != nullptr; })) << agent.Log();
  auto info2 = Run(CallNoParams<protocol::OSInfoResponse>(again, "system.os_info"));
  EXPECT_FALSE(info2.err) << info2.err.Text();

  ::kill(agent.Pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Log();
  // Read after the agent has exited, when it can't start another handshake.
  EXPECT_EQ(log_->Failures(), 0u);
}

// A renewed certificate is taken up at the next connection, without a restart.
TEST_F(TlsServerTest, AgentReadsItsFilesAgainAtReconnect) {
  Serve(Certs::Get().good);
  const fs::path own = Certs::Get().dir / "renew";
  // The certificate directory lives as long as the process, so a repeated run of this test would
  // find its own old files here.
  fs::remove_all(own);
  fs::create_directory(own);
  for (const char* name : {"ca.crt", "ca.key", "agent-127.0.0.1.crt", "agent-127.0.0.1.key"}) {
    fs::copy_file(Certs::Get().good / name, own / name);
  }
  const std::string first = FileDer(own / "agent-127.0.0.1.crt");
  AgentProcess agent(AgentArgs(TlsFlags(own)));
  std::shared_ptr<rpc::RpcConnection> conn;
  ASSERT_TRUE(PollUntil([&] { return (conn = log_->Next()) != nullptr; })) << agent.Log();

  // New files from the same CA, then the server drops the link.
  ASSERT_EQ(Shell(MORLA_SOURCE_ROOT "scripts/make-certs.sh -d " + own.string() +
                  " -a 127.0.0.1 >/dev/null"),
            0);
  const std::string renewed = FileDer(own / "agent-127.0.0.1.crt");
  // If the script had kept the old certificate, the comparison at the end would prove nothing.
  ASSERT_NE(renewed, first);
  conn->Close();
  std::shared_ptr<rpc::RpcConnection> again;
  ASSERT_TRUE(PollUntil([&] { return (again = log_->Next()) != nullptr; })) << agent.Log();
  auto info = Run(CallNoParams<protocol::OSInfoResponse>(again, "system.os_info"));
  EXPECT_FALSE(info.err) << info.err.Text();
  std::lock_guard lock(log_->mu);
  ASSERT_EQ(log_->client_certs.size(), 2u);
  // Old and new certificate carry the same name, so only their bytes tell which one was presented.
  EXPECT_EQ(log_->client_certs[0], first);
  EXPECT_EQ(log_->client_certs[1], renewed);
}

// The agent talks to no server it cannot verify, and keeps trying.
struct RefusalCase {
  const char* name;
  // A function and not a path, because the parameter list is built before the tests run; a path
  // would make the certificates be generated at that point already.
  fs::path (*server)();
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AgentRefusesServerTest : public TlsServerTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AgentRefusesServerTest, AndKeepsTrying) {
  Serve(GetParam().server());
  AgentProcess agent(AgentArgs(TlsFlags(Certs::Get().good)));
  const std::string expected = "TLS handshake with server 127.0.0.1:" + std::to_string(port_) +
                               " failed: certificate verify failed";
  ASSERT_TRUE(PollUntil([&] {
    const std::string log = agent.Log();
    const std::size_t first = log.find(expected);
    // The search goes on one character behind the first hit, so the message must occur twice: the
    // agent failed, tried again and failed again.
    return first != std::string::npos && log.find(expected, first + 1) != std::string::npos;
  })) << agent.Log();
  EXPECT_THAT(agent.Log(), HasSubstr("Reconnecting in"));
  EXPECT_THAT(agent.Log(), ::testing::Not(HasSubstr("Connected to server")));
  EXPECT_EQ(log_->Next(), nullptr);
  // The server counts a failure as well, because its handshake needs the agent's last message,
  // which a refusing agent doesn't send.
  EXPECT_GE(log_->Failures(), 1u);
  ::kill(agent.Pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Log();
}

INSTANTIATE_TEST_SUITE_P(Servers, AgentRefusesServerTest,
                         ::testing::Values(RefusalCase{"certificate_of_another_CA",
                                                       [] { return Certs::Get().other; }},
                                           RefusalCase{"certificate_naming_another_address",
                                                       [] { return Certs::Get().wrong_name; }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TLS port serves no agent that speaks plain JSON-RPC, nor one whose certificate
// comes from another CA.
TEST_F(TlsServerTest, ServerRefusesAgentsWithoutAGoodCertificate) {
  Serve(Certs::Get().good);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  // The agent trusts the first CA (so that it goes on with the handshake) but
  // presents the certificate of the other one.
  const fs::path other = Certs::Get().other;
  const Case cases[] = {
      {"no TLS", {}},
      {"certificate of another CA",
       {"--tls-cert", (other / "agent-127.0.0.1.crt").string(), "--tls-key",
        (other / "agent-127.0.0.1.key").string(), "--tls-ca",
        (Certs::Get().good / "ca.crt").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on from case to case on the same server, so each case is measured from its
    // own start; two more failures mean that the agent tried again.
    const std::size_t before = log_->Failures();
    AgentProcess agent(AgentArgs(c.flags));
    ASSERT_TRUE(PollUntil([&] { return log_->Failures() >= before + 2; })) << agent.Log();
    EXPECT_EQ(log_->Next(), nullptr);
    ::kill(agent.Pid(), SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Log();
  }
  std::lock_guard lock(log_->mu);
  // No handshake of any case got as far as recording a client.
  EXPECT_TRUE(log_->client_names.empty());
}

struct Outcome {
  int status;
  std::string output;
};

Outcome RunAgent(const std::string& args) {
  // popen captures standard output only, so standard error is folded into it. The shell splits the
  // line, so paths in args must be free of blanks.
  const std::string cmd = std::string(MORLA_AGENT_BINARY) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the agent to end, and must come after the output is read to its end, or a full pipe
  // could block the agent.
  const int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

// Files that cannot serve stop the agent at start with status 2.
TEST(AgentTlsStart, RefusesUnusableFiles) {
  const Certs& certs = Certs::Get();
  const std::string cert = (certs.good / "agent-127.0.0.1.crt").string();
  const std::string key = (certs.good / "agent-127.0.0.1.key").string();
  const std::string ca = (certs.good / "ca.crt").string();
  const std::string other_key = (certs.other / "agent-127.0.0.1.key").string();
  struct Case {
    std::string args;
    std::string message;
  };
  // The first three cases lack flags that belong together; the others name files that fail while
  // loading, one each for certificate, key and CA, and last a valid key of a different
  // certificate. Passing the key as CA file fails because it contains no certificate.
  const Case cases[] = {
      {"--tls-cert " + cert, "TLS needs all of --tls-cert, --tls-key and --tls-ca"},
      {"--tls-cert " + cert + " --tls-key " + key, "TLS needs all of"},
      {"--tls-server-name x", "--tls-server-name needs --tls-cert"},
      {"--tls-cert /nonexistent.crt --tls-key " + key + " --tls-ca " + ca,
       "cannot load the certificate /nonexistent.crt: "},
      {"--tls-cert " + cert + " --tls-key /nonexistent.key --tls-ca " + ca,
       "cannot load the private key /nonexistent.key: "},
      {"--tls-cert " + cert + " --tls-key " + key + " --tls-ca " + key,
       "cannot load the CA file " + key + ": "},
      {"--tls-cert " + cert + " --tls-key " + other_key + " --tls-ca " + ca,
       "cannot load the private key " + other_key + ": key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // No server is needed on port 1: the files are loaded before the agent connects, so it exits
    // instead of going into its reconnect loop.
    const Outcome o = RunAgent("--port 1 " + c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.output, ::testing::StartsWith("morla-agent: "));
    EXPECT_THAT(o.output, HasSubstr(c.message));
  }
}

TEST(AgentTlsOptions, FlagsAndConfigKeys) {
  // Mixes both spellings, "--flag value" and "--flag=value"; together with the program name that
  // makes the 8 arguments passed below.
  const char* argv[] = {"morla-agent",       "--tls-cert", "/a.crt",
                        "--tls-key=/a.key",  "--tls-ca",   "/ca.crt",
                        "--tls-server-name", "ops.example"};
  auto r = ParseOptions(8, argv);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.options.tls, (TlsOptions{"/a.crt", "/a.key", "/ca.crt", "ops.example"}));

  AgentOptions o;
  ASSERT_FALSE(
      ApplyYaml("tls:\n  certFile: /b.crt\n  keyFile: /b.key\n  caFile: /ca.pem\n"
                "  serverName: 10.0.0.1\n",
                o));
  EXPECT_EQ(o.tls, (TlsOptions{"/b.crt", "/b.key", "/ca.pem", "10.0.0.1"}));
  AgentOptions none;
  // An empty tls key is accepted and leaves TLS off, whereas a plain string in its place is an
  // error, as the last check shows.
  EXPECT_FALSE(ApplyYaml("tls: ~\n", none));
  EXPECT_FALSE(none.tls.Enabled());
  EXPECT_THAT(ApplyYaml("tls:\n  cert: /x\n", none).Text(), HasSubstr("unknown key \"tls.cert\""));
  EXPECT_THAT(ApplyYaml("tls: /x\n", none).Text(), HasSubstr("tls: expected a mapping"));
}

// The script's files: keys for their owner only, certificates for everyone, a
// certificate per agent naming its addresses, all signed by the one CA.
TEST(MakeCerts, FilesAndModes) {
  const Certs& certs = Certs::Get();
  struct stat st {};
  ASSERT_EQ(::stat(certs.good.c_str(), &st), 0);
  // The mask drops the file type bits, which stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"ca.key", "server.key", "agent-127.0.0.1.key"}) {
    ASSERT_EQ(::stat((certs.good / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  for (const char* name : {"ca.crt", "server.crt", "agent-127.0.0.1.crt"}) {
    ASSERT_EQ(::stat((certs.good / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  const std::string dir = certs.good.string();
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir + "/ca.crt " + dir + "/server.crt " + dir +
                  "/agent-127.0.0.1.crt >/dev/null"),
            0);
  // The counterpart of the check above: under the other CA the same certificate must fail, so a
  // passing verification does depend on the CA.
  EXPECT_NE(Shell("openssl verify -CAfile " + certs.other.string() + "/ca.crt " + dir +
                  "/server.crt >/dev/null 2>&1"),
            0);
  // More agents later, with the same CA; several addresses in one certificate.
  const fs::path more = certs.dir / "more";
  fs::remove_all(more);
  fs::create_directory(more);
  fs::copy_file(certs.good / "ca.crt", more / "ca.crt");
  fs::copy_file(certs.good / "ca.key", more / "ca.key");
  ASSERT_EQ(Shell(std::string(MORLA_SOURCE_ROOT "scripts/make-certs.sh -d ") + more.string() +
                  " -a 10.0.0.5,fd00::5 >/dev/null"),
            0);
  // One certificate carries both addresses and its file is named after the first. OpenSSL prints
  // IPv6 in full and in capitals, so fd00::5 is searched for as FD00:0:0:0:0:0:0:5.
  EXPECT_EQ(Shell("openssl x509 -in " + (more / "agent-10.0.0.5.crt").string() +
                  " -noout -ext subjectAltName | grep -q 'IP Address:10.0.0.5, IP "
                  "Address:FD00:0:0:0:0:0:0:5'"),
            0);
  // Verified against the CA file of the first directory, not the copy: this fails if the script
  // replaced the copied CA with a new one.
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir + "/ca.crt " +
                  (more / "agent-10.0.0.5.crt").string() + " >/dev/null"),
            0);
  EXPECT_EQ(Shell(std::string(MORLA_SOURCE_ROOT "scripts/make-certs.sh -d ") + more.string() +
                  " -a not-an-ip >/dev/null 2>&1"),
            2);
}

}  // namespace
}  // namespace morla::agent
