// RpcConnection over TLS on real sockets, with certificates made by
// scripts/make-certs.sh and the server context the agent port uses.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "pkg/rpc/connection.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/router.h"
#include "pkg/rpc/tls_io.h"
#include "pkg/tls/server_context.h"
#include "tests/agent/io_runner.h"

namespace morla::rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using test::IoRunner;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Makes a failed socket operation come back as an error code in a tuple, taken apart with `auto
// [ec]`, instead of throwing out of the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Gives the command's exit code. A shell that was ended by a signal or could not be started gives
// -1, so comparing with 0 catches those too.
int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A CA with a server certificate and an agent certificate for 127.0.0.1, and a
// second CA with the same.
class Certs {
 public:
  // The certificates are made on the first call and shared by every later test in the process; the
  // directory is removed when statics are destroyed.
  static const Certs& Get() {
    static Certs certs;
    return certs;
  }
  fs::path good, other;

 private:
  Certs() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/morla-rpc-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    good = dir_ / "good";
    other = dir_ / "other";
    // Joined by the preprocessor's literal concatenation: the macro must expand to a string
    // literal that ends in a slash.
    const std::string script = MORLA_SOURCE_ROOT "scripts/make-certs.sh";
    // EXPECT and not ASSERT, which cannot return from a constructor. A failure here is counted
    // against whichever test called Get() first.
    EXPECT_EQ(Shell(script + " -d " + good.string() + " -a 127.0.0.1 >/dev/null"), 0);
    EXPECT_EQ(Shell(script + " -d " + other.string() + " -a 127.0.0.1 >/dev/null"), 0);
  }
  ~Certs() {
    // With an error_code, remove_all reports a filesystem error instead of throwing, and a throw
    // out of a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// An agent's client context: the server checked against `ca_dir`'s CA, the
// agent certificate of `cert_dir` presented (none when empty).
CtxPtr ClientContext(const fs::path& ca_dir, const fs::path& cert_dir) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!cert_dir.empty()) {
    EXPECT_EQ(
        SSL_CTX_use_certificate_chain_file(ctx.get(), (cert_dir / "agent-127.0.0.1.crt").c_str()),
        1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (cert_dir / "agent-127.0.0.1.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
  }
  // Only this CA vouches for the server; it is independent of the CA that signed the certificate
  // presented above, which lets a test mix the two directories.
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (ca_dir / "ca.crt").c_str(), nullptr), 1);
  // An OpenSSL client does not fail on a bad server certificate by default; without this the CA
  // loaded above would decide nothing.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// One end of a link: its socket and, when the handshake went through, its session.
struct End {
  // Optional because a tcp::socket has no default constructor. Empty only when the accept or
  // connect failed; after a failed handshake it is still set.
  std::optional<tcp::socket> socket;
  // Null when there was no connection or the session could not be created. A failed handshake
  // leaves it set, so success is judged by `ec` and not by this pointer.
  SslPtr ssl;
  error_code ec;
  std::string error_text;
};

// Owns the socket while the handshake runs and hands it back in the End whatever the outcome.
// `ctx` is borrowed, so the caller keeps it alive until the coroutine has finished.
asio::awaitable<End> HandshakeOn(tcp::socket socket, SSL_CTX* ctx, TlsRole role,
                                 std::chrono::milliseconds limit) {
  End end;
  auto ssl = NewLinkSsl(ctx, socket, role);
  if (ssl.err) {
    end.error_text = ssl.err.Text();
    end.socket.emplace(std::move(socket));
    co_return end;
  }
  end.ec = co_await TlsHandshake(socket, ssl.value.get(), limit);
  // The text is taken from the session, so it must be read before the next line moves the session
  // away.
  end.error_text = end.ec ? TlsErrorText(end.ec, ssl.value.get()) : "";
  end.ssl = std::move(ssl.value);
  end.socket.emplace(std::move(socket));
  co_return end;
}

asio::awaitable<End> Accept(tcp::acceptor& acceptor, SSL_CTX* ctx,
                            std::chrono::milliseconds limit) {
  // Built on the coroutine's own executor, which is a strand when started by Link, so the socket
  // stays tied to that strand after it is handed to the test.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await acceptor.async_accept(socket, kTuple);
  if (ec) co_return End{std::nullopt, nullptr, ec, ec.message()};
  co_return co_await HandshakeOn(std::move(socket), ctx, TlsRole::kServer, limit);
}

asio::awaitable<End> Dial(std::uint16_t port, SSL_CTX* ctx) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (ec) co_return End{std::nullopt, nullptr, ec, ec.message()};
  co_return co_await HandshakeOn(std::move(socket), ctx, TlsRole::kClient, 10s);
}

// Returns once at least `n` bytes have arrived, or with fewer when a read fails. A read may take
// up to 1024 bytes, so surplus is returned as well and a comparison with the expected text also
// catches extra output.
asio::awaitable<std::string> ReadExactly(tcp::socket& socket, SSL* ssl, std::size_t n) {
  std::string out;
  char buf[1024];
  while (out.size() < n) {
    auto [ec, got] = co_await TlsReadSome(socket, ssl, asio::buffer(buf, sizeof buf));
    if (ec) break;
    out.append(buf, got);
  }
  co_return out;
}

// `bytes` is taken by value so that the coroutine frame keeps the data alive while the write is
// suspended; the buffer and the span only point into it.
asio::awaitable<error_code> WriteAll(tcp::socket& socket, SSL* ssl, std::string bytes) {
  const asio::const_buffer b = asio::buffer(bytes);
  auto [ec, n] = co_await TlsWrite(socket, ssl, std::span(&b, 1));
  co_return ec;
}

// The connection is held by value: the frame keeps it alive until the call ends, even if the test
// lets go of its own pointer. The answer is decoded into `r.value`, which lives in the same frame.
asio::awaitable<Result<std::string>> CallText(std::shared_ptr<RpcConnection> conn,
                                              std::string method) {
  Result<std::string> r;
  r.err = co_await conn->Call(std::move(method), &r.value);
  co_return r;
}

asio::awaitable<Result<std::string>> CallEcho(std::shared_ptr<RpcConnection> conn,
                                              std::string param) {
  Result<std::string> r;
  r.err = co_await conn->Call(std::string("test.echo"), param, &r.value);
  co_return r;
}

// Sends back the raw JSON text of the params as a JSON string, so a caller that decodes the answer
// sees the param still in its quotes.
asio::awaitable<HandlerResult> Echo(const RpcRequest& req) {
  co_return HandlerResult::Value(req.params.value_or("none"));
}

class TlsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = tls::MakeServerContext({(Certs::Get().good / "server.crt").string(),
                                       (Certs::Get().good / "server.key").string(),
                                       (Certs::Get().good / "ca.crt").string()});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use
    // `server_ctx_` without checking it.
    ASSERT_FALSE(ctx.err) << ctx.err.Text();
    server_ctx_ = ctx.value;
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Both ends of a handshake; the server's limited to `limit`.
  std::pair<End, End> Link(SSL_CTX* client_ctx, std::chrono::milliseconds limit = 10s) {
    // Each end gets its own strand, so one handshake is never run by two threads at once while the
    // two ends still advance independently. The acceptor is already listening, so it does not
    // matter which end starts first.
    auto server =
        asio::co_spawn(asio::make_strand(io_.Context()),
                       Accept(acceptor_, server_ctx_->native_handle(), limit), asio::use_future);
    auto client = asio::co_spawn(asio::make_strand(io_.Context()), Dial(Port(), client_ctx),
                                 asio::use_future);
    // Longer than the 10 s handshake limits, so a stuck handshake ends with its own error before
    // this wait gives up.
    EXPECT_EQ(server.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(client.wait_for(20s), std::future_status::ready);
    return {server.get(), client.get()};
  }

  // Declared first so that it is destroyed last: the acceptor below must go before the context it
  // runs on.
  IoRunner io_{2};
  // Port 0 lets the system pick a free port, which Port() reads back; test processes running side
  // by side do not collide.
  tcp::acceptor acceptor_{io_.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<asio::ssl::context> server_ctx_;
};

// The frames inside TLS are the bytes of a plain connection.
TEST_F(TlsConnectionTest, FramesInsideTlsAreThePlainBytes) {
  CtxPtr client_ctx = ClientContext(Certs::Get().good, Certs::Get().good);
  auto [server, client] = Link(client_ctx.get());
  ASSERT_FALSE(server.ec) << server.error_text;
  ASSERT_FALSE(client.ec) << client.error_text;
  auto conn = RpcConnection::Create(std::move(*server.socket), std::move(server.ssl), nullptr);
  ASSERT_NE(conn->Tls(), nullptr);

  // Started before the client reads, since the call stays suspended until the answer written
  // further down arrives.
  auto call = asio::co_spawn(io_.Context(), CallText(conn, "system.os_info"), asio::use_future);
  auto client_strand = asio::make_strand(io_.Context());
  // The client's socket and session stay on one strand from here on.
  tcp::socket& sock = *client.socket;
  SSL* ssl = client.ssl.get();
  // 72 is the whole frame: 18 bytes of `Content-Length: 50`, 4 of line ends and 50 of body. Asking
  // for more would leave the read waiting, as nothing else is sent.
  std::string bytes =
      asio::co_spawn(client_strand, ReadExactly(sock, ssl, 72), asio::use_future).get();
  EXPECT_EQ(
      bytes,
      "Content-Length: 50\r\n\r\n{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"system.os_info\"}");
  // The id must repeat the 0 of the request read above, because that is how the answer finds its
  // call.
  error_code wec =
      asio::co_spawn(
          client_strand,
          WriteAll(sock, ssl, EncodeFrame(R"({"jsonrpc":"2.0","id":0,"result":"linux"})")),
          asio::use_future)
          .get();
  ASSERT_FALSE(wec) << wec.message();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto answer = call.get();
  ASSERT_FALSE(answer.err) << answer.err.Text();
  EXPECT_EQ(answer.value, "linux");
  conn->Close();
}

// Both ends as RpcConnections: large frames in both directions and many calls at
// once, then the end of the link seen by both.
TEST_F(TlsConnectionTest, CallsBothWaysLargeAndMany) {
  CtxPtr client_ctx = ClientContext(Certs::Get().good, Certs::Get().good);
  auto [server, client] = Link(client_ctx.get());
  ASSERT_FALSE(server.ec) << server.error_text;
  ASSERT_FALSE(client.ec) << client.error_text;
  auto router = std::make_shared<Router>();
  // The lambda is not a coroutine itself; it returns Echo's awaitable, so nothing in the closure
  // has to outlive the call. `req` stays valid until the handler returns.
  router->Register("test.echo", [](RpcConnection&, const RpcRequest& req) { return Echo(req); });
  auto server_conn =
      RpcConnection::Create(std::move(*server.socket), std::move(server.ssl), nullptr);
  auto agent_conn = RpcConnection::Create(std::move(*client.socket), std::move(client.ssl), router);

  // A 1 MiB parameter, echoed back: 64 TLS records each way, read in pieces.
  const std::string big(1 << 20, 'x');
  std::vector<std::future<Result<std::string>>> calls;
  // All calls are started before any is waited for, so the 99 small ones share the link with the 1
  // MiB one.
  for (int i = 0; i < 100; ++i) {
    std::string param = i == 0 ? big : std::to_string(i);
    calls.push_back(asio::co_spawn(io_.Context(), CallEcho(server_conn, param), asio::use_future));
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(calls[i].wait_for(20s), std::future_status::ready) << i;
    auto r = calls[i].get();
    ASSERT_FALSE(r.err) << r.err.Text();
    // The quotes come from Echo returning the params as raw text: call 7 sends the string 7, the
    // params read "7" with quotes, and those three characters come back.
    EXPECT_EQ(r.value, "\"" + (i == 0 ? big : std::to_string(i)) + "\"") << i;
  }

  // The agent goes: the server's connection ends like a plain one at end of stream,
  // and its calls fail as closed.
  agent_conn->Close();
  auto waited = asio::co_spawn(io_.Context(), server_conn->WaitDisconnect(), asio::use_future);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  // Made only after the disconnect was seen, so it tests a call on an ended connection and does
  // not race with the closing.
  auto after = io_.Run(CallText(server_conn, "system.os_info"));
  EXPECT_TRUE(IsConnectionClosed(after.err)) << after.err.Text();
}

// Handshakes that must fail on the server, with the reason it gives.
TEST_F(TlsConnectionTest, HandshakeFailuresNameTheirReason) {
  struct Case {
    const char* name;
    CtxPtr ctx;
    const char* server_reason;
  };
  // Filled by push_back because a Case owns its context and cannot be copied, which an initializer
  // list would need.
  std::vector<Case> cases;
  cases.push_back({"no certificate", ClientContext(Certs::Get().good, ""), "certificate"});
  // The client still trusts the server's CA, so the only thing left to fail is the server's check
  // of the agent certificate.
  cases.push_back({"another CA", ClientContext(Certs::Get().good, Certs::Get().other),
                   "certificate verify failed"});
  for (Case& c : cases) {
    auto [server, client] = Link(c.ctx.get());
    // Only the server's end is checked: in TLS 1.3 a client can finish its handshake before the
    // server has rejected its certificate.
    EXPECT_TRUE(server.ec) << c.name;
    EXPECT_THAT(server.error_text, HasSubstr(c.server_reason)) << c.name;
  }
}

// Plain JSON-RPC bytes on a TLS port, and a client that sends nothing at all.
TEST_F(TlsConnectionTest, PlainBytesAndSilenceFailTheHandshake) {
  {
    auto server =
        asio::co_spawn(asio::make_strand(io_.Context()),
                       Accept(acceptor_, server_ctx_->native_handle(), 10s), asio::use_future);
    // Stays open until the block ends, so the handshake fails on the bytes it received and not on
    // a closed connection.
    tcp::socket plain(io_.Context());
    plain.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
    asio::write(plain,
                asio::buffer(EncodeFrame(R"({"jsonrpc":"2.0","method":"system.heartbeat"})")));
    ASSERT_EQ(server.wait_for(20s), std::future_status::ready);
    End end = server.get();
    EXPECT_TRUE(end.ec);
    EXPECT_FALSE(end.error_text.empty());
  }
  {
    // Taken before the server starts, so the time measured at the end covers the full 300 ms
    // limit.
    const auto started = std::chrono::steady_clock::now();
    auto server =
        asio::co_spawn(asio::make_strand(io_.Context()),
                       Accept(acceptor_, server_ctx_->native_handle(), 300ms), asio::use_future);
    // Connected but never written to or closed while the server waits, which leaves the time limit
    // as the only way for the handshake to end.
    tcp::socket silent(io_.Context());
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
    ASSERT_EQ(server.wait_for(20s), std::future_status::ready);
    End end = server.get();
    EXPECT_EQ(end.ec, asio::error::timed_out);
    EXPECT_EQ(end.error_text, "timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
}

// A peer that drops the TCP connection without close_notify ends the stream; a
// pending call fails as closed.
TEST_F(TlsConnectionTest, PeerGoneWithoutCloseNotifyEndsTheConnection) {
  CtxPtr client_ctx = ClientContext(Certs::Get().good, Certs::Get().good);
  auto [server, client] = Link(client_ctx.get());
  ASSERT_FALSE(server.ec) << server.error_text;
  auto conn = RpcConnection::Create(std::move(*server.socket), std::move(server.ssl), nullptr);
  auto call = asio::co_spawn(io_.Context(), CallText(conn, "system.os_info"), asio::use_future);
  // Reading the full 72-byte request shows that the call has been sent and is pending before the
  // peer goes away.
  std::string got =
      asio::co_spawn(asio::make_strand(io_.Context()),
                     ReadExactly(*client.socket, client.ssl.get(), 72), asio::use_future)
          .get();
  EXPECT_EQ(got.size(), 72u);
  // Closes the bare socket with no TLS shutdown first, so no close_notify is sent. Posted to the
  // socket's own executor, as it must not be touched from the test thread while that executor may
  // use it.
  asio::post(client.socket->get_executor(), [&] { client.socket->close(); });
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(IsConnectionClosed(call.get().err));
  EXPECT_TRUE(conn->Ended());
}

}  // namespace
}  // namespace morla::rpc
