// The real morla-agent binary against a server side made of the same RPC
// connection and router the server uses, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/agent/agent_process.h"
#include "pkg/protocol/methods.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/router.h"

namespace morla::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Handlers append on the I/O thread while the test thread reads, so mu guards received. Count
// locks mu itself, so a caller that already holds it must not call Count: std::mutex is not
// recursive.
struct Heartbeats {
  std::mutex mu;
  std::vector<protocol::HeartbeatRequest> received;

  std::size_t Count() {
    std::lock_guard lock(mu);
    return received.size();
  }
};

// Answers with an error when the parameters do not decode, and records nothing then. The body
// never awaits, so holding the lock to its end cannot block the I/O thread across a suspension.
asio::awaitable<rpc::HandlerResult> RecordHeartbeat(std::shared_ptr<Heartbeats> hb,
                                                    const rpc::RpcRequest& req) {
  auto params = rpc::DecodeParams<protocol::HeartbeatRequest>(req);
  if (params.err) co_return rpc::HandlerResult::Fail(*params.err);
  std::lock_guard lock(hb->mu);
  hb->received.push_back(params.value.value_or(protocol::HeartbeatRequest{}));
  co_return rpc::HandlerResult::Null();
}

// Waits for one connection and returns null on a timeout or an accept error. The timer does not
// end the coroutine itself: it cancels the acceptor, which makes the pending accept complete with
// an error.
asio::awaitable<std::shared_ptr<rpc::RpcConnection>> AcceptOne(
    std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<rpc::Router> router,
    std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(acceptor->get_executor(), timeout);
  deadline.async_wait([acceptor](boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, with ec set. Without the test, a finished
    // accept would go on to cancel the next one on the same acceptor.
    if (!ec) acceptor->cancel();
  });
  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  if (ec) co_return nullptr;
  co_return rpc::RpcConnection::Create(std::move(socket), router);
}

// Takes its arguments by value so that the coroutine frame owns them until the reply is in.
template <class R>
asio::awaitable<Result<R>> CallNoParams(std::shared_ptr<rpc::RpcConnection> conn,
                                        std::string method) {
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

// Sends params as the text it is given, so a test can send JSON that the typed requests cannot
// express. The result is dropped; only the error matters.
asio::awaitable<Error> CallRaw(std::shared_ptr<rpc::RpcConnection> conn, std::string method,
                               std::string params) {
  co_return co_await conn->CallRaw(std::move(method), std::move(params), nullptr);
}

// The agent under test with short intervals, connecting to 127.0.0.1:port.
std::vector<std::string> AgentArgs(int port, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {MORLA_AGENT_BINARY,
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--client-id",
                                   "test-agent",
                                   "--heartbeat-interval",
                                   "150ms",
                                   "--reconnect-min",
                                   "50ms",
                                   "--reconnect-max",
                                   "200ms",
                                   "--log-level",
                                   "debug"};
  // Appended last, so a flag given twice, such as --reconnect-min 50ms and then 30s, has the
  // test's value after the default.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Plays the server: io_ runs on thread_, while the test body stays on its own thread and hands
// work over through OnIo, Accept and Run. Those three block until the I/O thread has done the
// work, so calling them from a handler would deadlock.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heartbeats_ = std::make_shared<Heartbeats>();
    router_ = std::make_shared<rpc::Router>();
    // The handler holds this shared pointer rather than the fixture, so the record lives as long
    // as the router can still be called.
    auto hb = heartbeats_;
    router_->Register(
        std::string(protocol::kMethodHeartbeat),
        [hb](rpc::RpcConnection&, const rpc::RpcRequest& req) { return RecordHeartbeat(hb, req); });
    EXPECT_FALSE(Listen(0));
    // Started after the first Listen, which can therefore set up acceptor_ directly from the test
    // thread. work_ keeps run() from returning while nothing is pending.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& c : conns_) c->Close();
    // Must come before stop(): CloseListener waits for a posted function, and once the loop has
    // stopped that function would not run and the wait would not end.
    CloseListener();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `f` on the I/O thread and waits for it: the acceptor belongs to that thread.
  template <class F>
  void OnIo(F f) {
    std::promise<void> done;
    // Capturing by reference works because this frame stays blocked until set_value has been
    // called.
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  void CloseListener() {
    OnIo([this] {
      if (acceptor_) acceptor_->close();
    });
  }
  // Listens on `port` again. Another process may have taken it meanwhile (for a
  // moment, as a connection's local port): tries for a few seconds.
  boost::system::error_code ListenAgain(int port) {
    boost::system::error_code ec;
    // Fifty tries with 100 ms between them give up after about five seconds and return the last
    // error.
    for (int attempt = 0; attempt < 50; ++attempt) {
      OnIo([this, port, &ec] { ec = Listen(port); });
      if (!ec) break;
      std::this_thread::sleep_for(100ms);
    }
    return ec;
  }

  // Each step runs only if the ones before it succeeded, so ec holds the first failure and port_
  // changes only on full success. Port 0 lets the kernel choose a free port, which is then read
  // back into port_.
  boost::system::error_code Listen(int port) {
    acceptor_ = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    acceptor_->open(ep.protocol(), ec);
    // Without this, binding the same port again could fail while closed connections on it are
    // still in TIME_WAIT.
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_->local_endpoint().port();
    return ec;
  }

  // Blocks the test thread until an agent connects, and returns null after the timeout.
  // Connections are kept in conns_ so that TearDown can close them.
  std::shared_ptr<rpc::RpcConnection> Accept(std::chrono::milliseconds timeout = 10s) {
    auto conn = asio::co_spawn(io_, AcceptOne(acceptor_, router_, timeout), asio::use_future).get();
    if (conn) conns_.push_back(conn);
    return conn;
  }

  // Blocks until the coroutine has finished and returns its result; an exception thrown inside it
  // is rethrown here by get().
  template <class A>
  auto Run(A&& awaitable) {
    return asio::co_spawn(io_, std::forward<A>(awaitable), asio::use_future).get();
  }

  // Declared first so that it is destroyed last, after the acceptor and the connections that use
  // it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  int port_ = 0;
  std::shared_ptr<Heartbeats> heartbeats_;
  std::shared_ptr<rpc::Router> router_;
  std::vector<std::shared_ptr<rpc::RpcConnection>> conns_;
};

TEST_F(AgentTest, ServesOSInfoAndScansAndSendsHeartbeats) {
  AgentProcess agent(AgentArgs(port_));
  ASSERT_GT(agent.Pid(), 0);
  auto conn = Accept();
  ASSERT_TRUE(conn) << agent.Log();

  auto info = Run(CallNoParams<protocol::OSInfoResponse>(conn, "system.os_info"));
  ASSERT_FALSE(info.err) << info.err.Text();
  // Zeroed, with the last byte kept out of the call below, so that even a cut-off name ends in a
  // null byte.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.value.Hostname, host);
  EXPECT_EQ(info.value.OS, "linux");
  EXPECT_FALSE(info.value.Arch.empty());
  EXPECT_GE(info.value.CPUs, 1);

  // The agent finds itself by name, with its connection to us.
  protocol::ScanRequest by_name;
  by_name.Rule.Processes = {{"morla-agent", "--client-id"}};
  auto scan = Run(CallScan(conn, by_name));
  ASSERT_FALSE(scan.err) << scan.err.Text();
  ASSERT_TRUE(scan.value.Processes);
  const protocol::ProcessInfo* self = nullptr;
  // Other morla-agent processes may be running on this machine, so the one under test is picked by
  // its pid.
  for (const auto& p : *scan.value.Processes) {
    if (p.PID == agent.Pid()) self = &p;
  }
  ASSERT_NE(self, nullptr) << agent.Log();
  EXPECT_EQ(self->Name, "morla-agent");
  EXPECT_NE(self->Cmdline.find("--client-id test-agent"), std::string::npos);
  ASSERT_TRUE(self->Connections);
  bool to_us = false;
  for (const auto& c : *self->Connections) {
    // Seen from the agent, the port this fixture listens on is the remote one.
    to_us |= c.Status == "ESTABLISHED" && c.Raddr.IP == "127.0.0.1" &&
             c.Raddr.Port == static_cast<std::uint32_t>(port_);
  }
  EXPECT_TRUE(to_us);

  // By pid: this test process.
  protocol::ScanRequest by_pid;
  by_pid.Rule.PIDs = {::getpid()};
  scan = Run(CallScan(conn, by_pid));
  ASSERT_FALSE(scan.err) << scan.err.Text();
  ASSERT_EQ(scan.value.Processes->size(), 1u);
  EXPECT_EQ((*scan.value.Processes)[0].PID, ::getpid());

  // Nothing matches: an empty list, not null.
  protocol::ScanRequest none;
  none.Rule.Processes = {{"no-such-process-name", ""}};
  scan = Run(CallScan(conn, none));
  ASSERT_FALSE(scan.err);
  ASSERT_TRUE(scan.value.Processes);
  EXPECT_TRUE(scan.value.Processes->empty());

  // Two heartbeats, 150 ms apart by the flags, show that sending repeats and does not stop after
  // the first.
  ASSERT_TRUE(PollUntil([&] { return heartbeats_->Count() >= 2; })) << agent.Log();
  {
    std::lock_guard lock(heartbeats_->mu);
    const auto& hb = heartbeats_->received.front();
    EXPECT_EQ(hb.ClientID, "test-agent");
    // The margin of 60 allows for a slow run, yet a timestamp in milliseconds instead of seconds
    // would miss it by far.
    EXPECT_LE(std::abs(hb.Timestamp - static_cast<std::int64_t>(std::time(nullptr))), 60);
    EXPECT_GE(hb.Load, 0);
  }

  ::kill(agent.Pid(), SIGTERM);
  // A SIGTERM that the agent did not handle would give 128 + 15 = 143, so 0 shows an orderly exit.
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Log();
  EXPECT_NE(agent.Log().find("Agent stopped"), std::string::npos);
}

TEST_F(AgentTest, AnswersBadCallsWithErrorsAndStaysUp) {
  AgentProcess agent(AgentArgs(port_));
  auto conn = Accept();
  ASSERT_TRUE(conn) << agent.Log();

  struct Case {
    const char* name;
    const char* method;
    const char* params;
    const char* code;
  };
  // In JSON-RPC, -32602 means invalid params and -32601 method not found. The pid 4294967296 is
  // 2^32, one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"params of the wrong type", "process.scan", R"({"rule":{"pids":"x"}})", "-32602"},
      {"pid out of range", "process.scan", R"({"rule":{"pids":[4294967296]}})", "-32602"},
      {"unknown method", "process.kill", "{}", "-32601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Run(CallRaw(conn, c.method, c.params));
    ASSERT_TRUE(err) << agent.Log();
    EXPECT_NE(err.Text().find(c.code), std::string::npos) << err.Text();
  }
  // The same connection still serves.
  auto info = Run(CallNoParams<protocol::OSInfoResponse>(conn, "system.os_info"));
  EXPECT_FALSE(info.err) << info.err.Text() << agent.Log();
  EXPECT_FALSE(conn->Ended());
}

TEST_F(AgentTest, ReconnectsWhenTheServerClosesOrGoesAway) {
  AgentProcess agent(AgentArgs(port_));
  auto first = Accept();
  ASSERT_TRUE(first) << agent.Log();

  // The server drops the connection: the agent comes back.
  first->Close();
  auto second = Accept();
  ASSERT_TRUE(second) << agent.Log();
  auto info = Run(CallNoParams<protocol::OSInfoResponse>(second, "system.os_info"));
  EXPECT_FALSE(info.err) << info.err.Text();

  // The server is away for a while: the agent keeps retrying and connects
  // once it listens again on the same port.
  CloseListener();
  // Closed only after the listener: in the other order the agent could reconnect at once and never
  // see a refusal.
  second->Close();
  ASSERT_TRUE(PollUntil([&] {
    return agent.Log().find("Connection refused") != std::string::npos;
  })) << agent.Log();
  // The agent got its port on the command line, so only this same port will bring it back.
  ASSERT_FALSE(ListenAgain(port_));
  auto third = Accept();
  ASSERT_TRUE(third) << agent.Log();
  // The earlier connections may have added heartbeats already, so only growth from here on shows
  // that the third one carries them.
  std::size_t before = heartbeats_->Count();
  EXPECT_TRUE(PollUntil([&] { return heartbeats_->Count() > before; })) << agent.Log();
  EXPECT_NE(agent.Log().find("Reconnecting in "), std::string::npos);
}

TEST_F(AgentTest, StopsWhileWaitingToReconnect) {
  // With no listener the first attempt is refused and the agent starts to wait. A minimum of 30s
  // makes that first delay 15 to 30 s, so an exit within 5 s means the signal cut the wait short.
  CloseListener();
  AgentProcess agent(AgentArgs(port_, {"--reconnect-min", "30s", "--reconnect-max", "60s"}));
  ASSERT_TRUE(PollUntil([&] { return agent.Log().find("Reconnecting in") != std::string::npos; }))
      << agent.Log();
  ::kill(agent.Pid(), SIGINT);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Log();
}

// A listener whose accept queue is full drops further SYNs, so the agent's
// connect hangs; a signal must end the attempt at once, not after the connect
// time limit of 10 s.
TEST(AgentStop, StopsWhileConnecting) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 Linux still queues one finished connection. The filler socket takes that
  // place, and since nothing here calls accept, it stays taken.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The address was bound with port 0, so the port the kernel chose has to be read back for the
  // filler and the agent.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  AgentProcess agent(AgentArgs(ntohs(addr.sin_port)));
  ASSERT_TRUE(PollUntil([&] {
    return agent.Log().find("connecting to server") != std::string::npos;
  })) << agent.Log();
  std::this_thread::sleep_for(100ms);  // into the connect
  ::kill(agent.Pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Log();
  // Confirms the setup: had the agent connected, the signal would have ended a live connection and
  // not a pending attempt.
  EXPECT_EQ(agent.Log().find("Connected to server"), std::string::npos) << agent.Log();
  ::close(filler);
  ::close(listener);
}

TEST(AgentBinary, HelpAndBadFlags) {
  auto run = [](const std::string& args) {
    // popen captures standard output only, while flag errors go to standard error, so the shell
    // merges the two.
    std::string cmd = std::string(MORLA_AGENT_BINARY) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    return std::pair<int, std::string>(WEXITSTATUS(status), out);
  };
  auto [help_status, help] = run("--help");
  EXPECT_EQ(help_status, 0);
  EXPECT_NE(help.find("Usage: morla-agent"), std::string::npos);
  auto [bad_status, bad] = run("--port 0");
  EXPECT_EQ(bad_status, 2);
  // Compares the whole output: main returns 2 before it sets up the logger, so nothing but this
  // message may appear.
  EXPECT_EQ(bad, "morla-agent: server port must be between 1 and 65535\n");
}

}  // namespace
}  // namespace morla::agent
