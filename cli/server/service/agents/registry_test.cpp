/*
 * Drives a real Registry over loopback TCP and checks what agents, callers and the log see.
 * Scripted agents serve where well-formed answers are enough, and raw peers where the exact bytes
 * matter. Both fixtures listen on a port picked by the system, run the server on their own
 * IoRunner and capture its log. Registration, removal and logging happen on server threads, so the
 * tests poll for a state before relying on it, and at the end they wait for the registry to be
 * empty. The wire cases and the limits each get a fresh server, and the last test checks how a key
 * splits into host and port.
 */
#include "cli/server/service/agents/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/protocol/methods.h"
#include "pkg/rpc/frame.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/log_capture.h"
#include "tests/agent/raw_peer.h"
#include "tests/agent/test_agent.h"

namespace morla::agents {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::AgentStep;
using test::RawPeer;
using test::TestAgent;
using test::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The call the server makes first on every connection, byte for byte.
constexpr std::string_view kFirstCall =
    "Content-Length: 50\r\n\r\n{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"system.os_info\"}";

// Puts the length header before a body, so that a test writes just the JSON. Cases with a faulty
// or unusual header spell out their bytes instead.
std::string Frame(std::string_view body) { return rpc::EncodeFrame(body); }

// Starts a server with the default limits for each test. Setup fails the test when the port cannot
// be opened; Start in LimitsTest does the same with limits of the test's choice.
class RegistryTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests do not collide; the helpers ask ListenPort
  // for the real one.
  void SetUp() override { ASSERT_FALSE(mgr_.StartTCPServer(io_.Executor(), 0)); }
  // Every agent of the test has hung up by now: wait until the server has let
  // go of them all, so that no connection outlives the io_context.
  void TearDown() override {
    // The registry reports an empty state as nullopt, not as an empty list, hence the negation.
    // Agents held by the test body are destroyed before this runs.
    EXPECT_TRUE(WaitUntil([&] { return !mgr_.GetConnectedHosts(); }));
  }

  // Connects a scripted agent from the loopback address `source`, which the server then sees as
  // the agent's host. It throws on failure because the fatal gtest assertions need a function
  // returning void; the IPv6 test relies on the exception to skip itself. Returning does not mean
  // that the server has registered the agent yet, so callers wait with Registered.
  std::shared_ptr<TestAgent> Dial(const std::string& source, TestAgent::Scripts scripts = {},
                                  const std::string& server = "127.0.0.1") {
    tcp::endpoint ep(asio::ip::make_address(server), mgr_.ListenPort());
    auto r = io_.Run(TestAgent::Dial(source, ep, std::move(scripts)));
    if (r.err) throw std::runtime_error(r.err.Text());
    return r.value;
  }

  // Connects a raw peer from `source` and reads the server's first call.
  void ConnectRaw(RawPeer& peer, const std::string& source = "127.0.0.9") {
    // A fatal assertion here leaves this helper but not the test that called it.
    ASSERT_FALSE(peer.Connect(source, "127.0.0.1", mgr_.ListenPort()));
    // Reading exactly the bytes of the first call takes it off the stream, so the next frame a
    // test reads is the reply to its own request. The call itself stays unanswered, with id 0
    // still waiting on the server.
    auto first = peer.ReadBytes(kFirstCall.size());
    ASSERT_FALSE(first.err) << first.err.Text();
    ASSERT_EQ(first.value, kFirstCall);
    ASSERT_TRUE(Registered(peer.LocalAddress()));
  }

  // Waits until the agent is registered under exactly this key. The ID is compared because
  // FindByHost also accepts a bare host, which could return another agent of the same address.
  bool Registered(const std::string& key) {
    return WaitUntil([&] {
      auto c = mgr_.FindByHost(key);
      return c && c->ID == key;
    });
  }
  // Takes a whole key or a host. Given a host, it holds only once no agent of that host is left.
  bool Gone(const std::string& key) {
    return WaitUntil([&] { return mgr_.FindByHost(key) == nullptr; });
  }
  // Polls, because a line may be written a moment after the state change the test has already
  // seen. A matching line from earlier in the same test counts too, so texts need something
  // unique, such as a key, to prove a new event.
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return log_.Contains(text); });
  }

  // The order of these members matters: they are destroyed in reverse, so the registry goes first,
  // while the threads of io_ still exist, and the log capture goes last, after the threads that
  // write to it.
  test::LogCapture log_{"info"};
  test::IoRunner io_{2};
  Registry mgr_;
};

// Uses four agents on three addresses, so that one host has two connections with different ports.
TEST_F(RegistryTest, AgentsAreKnownByAddressAndHost) {
  EXPECT_EQ(mgr_.GetConnectedHosts(), std::nullopt);
  EXPECT_EQ(mgr_.FindByHost("127.0.0.2"), nullptr);

  // Different 127.0.0.x source addresses stand for different hosts on one machine.
  auto a = Dial("127.0.0.2");
  auto b = Dial("127.0.0.3");
  auto c1 = Dial("127.0.0.4");
  auto c2 = Dial("127.0.0.4");
  // Waits for all four first, otherwise the list below could be read while one is still missing.
  for (const auto& agent : {a, b, c1, c2}) ASSERT_TRUE(Registered(agent->LocalAddress()));
  EXPECT_THAT(*mgr_.GetConnectedHosts(),
              UnorderedElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.4"));

  // By host or by the whole key; text compared as it is.
  EXPECT_EQ(mgr_.FindByHost("127.0.0.2")->ID, a->LocalAddress());
  // With two agents on one host, the whole key is the way to pick a particular one; a lookup by
  // host may return either.
  EXPECT_EQ(mgr_.FindByHost(c2->LocalAddress())->ID, c2->LocalAddress());
  std::string either = mgr_.FindByHost("127.0.0.4")->ID;
  EXPECT_TRUE(either == c1->LocalAddress() || either == c2->LocalAddress());
  EXPECT_EQ(mgr_.FindByHost("127.0.0.02"), nullptr);
  EXPECT_EQ(mgr_.FindByHost("localhost"), nullptr);
  EXPECT_EQ(mgr_.FindByHost("127.0.0"), nullptr);

  EXPECT_TRUE(Logged("Client connected: " + a->LocalAddress()));
  EXPECT_TRUE(Logged("Client OS Info: &{test-agent linux amd64 4}"));

  // An agent that leaves is removed and logged; the others stay.
  a->Close();
  // The host is enough here, as a was the one agent at that address.
  ASSERT_TRUE(Gone("127.0.0.2"));
  EXPECT_TRUE(Logged("Client disconnected: " + a->LocalAddress()));
  EXPECT_THAT(*mgr_.GetConnectedHosts(),
              UnorderedElementsAre("127.0.0.3", "127.0.0.4", "127.0.0.4"));
  for (const auto& agent : {b, c1, c2}) agent->Close();
  ASSERT_TRUE(WaitUntil([&] { return !mgr_.GetConnectedHosts(); }));
}

// The key of an IPv6 agent is bracketed, as in [::1]:40000, so that the port can be told from the
// address, while lookups and lists use the bare ::1.
TEST_F(RegistryTest, IPv6AgentKeyHasBrackets) {
  std::shared_ptr<TestAgent> agent;
  try {
    agent = Dial("::1", {}, "::1");
  } catch (const std::exception& e) {
    // A machine without an IPv6 loopback cannot run this test, so a failed dial skips it instead
    // of failing it.
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  std::string key = agent->LocalAddress();
  ASSERT_TRUE(key.starts_with("[::1]:")) << key;
  ASSERT_TRUE(Registered(key));
  EXPECT_EQ(mgr_.FindByHost("::1")->ID, key);
  EXPECT_THAT(*mgr_.GetConnectedHosts(), UnorderedElementsAre("::1"));
  agent->Close();
  EXPECT_TRUE(Gone(key));
}

// Covers the three ways the first call can go other than a normal answer: a null result, an error
// from the agent, and no answer before the connection ends.
TEST_F(RegistryTest, OSInfoAnswersAreLogged) {
  auto null_info = Dial("127.0.0.2", {{"system.os_info", {AgentStep::Null()}}});
  // A null result is logged as a record of zero values: three empty strings and a 0, with one
  // space between neighbours, which gives the three spaces before the 0.
  EXPECT_TRUE(Logged("Client OS Info: &{   0}"));
  auto failing = Dial("127.0.0.3", {{"system.os_info", {AgentStep::Error(-32000, "no os")}}});
  EXPECT_TRUE(Logged("Failed to get OS info from client: "));
  EXPECT_TRUE(Logged("no os"));
  // An agent that never answers and then leaves: the waiting call fails, the
  // agent is removed all the same.
  auto hanging = Dial("127.0.0.4", {{"system.os_info", {AgentStep::Hang()}}});
  ASSERT_TRUE(Registered(hanging->LocalAddress()));
  // The agent must hold the request before it closes, so that the close hits a call that is
  // already waiting.
  ASSERT_TRUE(WaitUntil([&] { return hanging->ReceivedCount("system.os_info") == 1; }));
  hanging->Close();
  EXPECT_TRUE(Gone(hanging->LocalAddress()));
  // The ending of this text tells the line apart from the one the failing agent caused above.
  EXPECT_TRUE(Logged("Failed to get OS info from client: connection closed"));
  // A failed OS-information call leaves the agent registered.
  EXPECT_TRUE(Registered(failing->LocalAddress()));
}

// Sends three scans over one connection: a success, an error object from the agent and a result
// that cannot be decoded. The last shows that a bad answer costs the caller its call and nothing
// more.
TEST_F(RegistryTest, ScanProcessRoundTrip) {
  protocol::ScanResponse answer;
  protocol::ProcessInfo p;
  p.PID = 1234;
  p.Name = "nginx";
  p.CPUPercent = 1.5;
  p.Connections = std::vector<protocol::ConnectionInfo>{};
  answer.Processes = std::vector<protocol::ProcessInfo>{p};
  auto agent = Dial("127.0.0.2", {{"process.scan", {AgentStep::Value(answer)}}});
  ASSERT_TRUE(Registered(agent->LocalAddress()));
  auto client = mgr_.FindByHost("127.0.0.2");

  protocol::ScanRule rule;
  rule.PIDs = {1234};
  // Run blocks the test thread until the call ends, which works because the scripted agent answers
  // by itself on the threads of io_.
  auto r = io_.Run(client->ScanProcess(rule));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, answer);
  auto received = agent->Received();
  // The agent has also received system.os_info, so the scan is looked up by its method, not by its
  // position.
  auto scan = std::find_if(received.begin(), received.end(),
                           [](const rpc::RpcRequest& q) { return q.method == "process.scan"; });
  ASSERT_NE(scan, received.end());
  // The rule travels under the key "rule", and fields left unset do not appear on the wire.
  EXPECT_EQ(scan->params, R"({"rule":{"pids":[1234]}})");

  // The agent's error object reaches the caller with its code and message.
  agent->Script("process.scan", {AgentStep::Error(-32000, "scan failed")});
  r = io_.Run(client->ScanProcess(protocol::ScanRule{}));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("-32000"));
  EXPECT_THAT(r.err.Text(), HasSubstr("scan failed"));

  // A result that does not fit the record fails the call, not the connection.
  agent->Script("process.scan", {AgentStep::Result(R"({"processes":[{"pid":"x"}]})")});
  r = io_.Run(client->ScanProcess(protocol::ScanRule{}));
  EXPECT_TRUE(r.err);
  // The pid is a string where a number belongs, so this is a protocol error, unlike the error
  // object above, which the agent itself sent.
  EXPECT_EQ(r.err.Kind(), ErrorKind::kProtocol) << r.err.Text();
  EXPECT_FALSE(client->Conn->Ended());
}

// Follows one Agent object from a waiting call, through the loss of its connection, to calls made
// after it has left the registry.
TEST_F(RegistryTest, WaitingScanFailsWhenTheAgentDisconnects) {
  auto agent = Dial("127.0.0.2", {{"process.scan", {AgentStep::Hang()}}});
  ASSERT_TRUE(Registered(agent->LocalAddress()));
  auto client = mgr_.FindByHost("127.0.0.2");
  auto pending =
      asio::co_spawn(io_.Context(), client->ScanProcess(protocol::ScanRule{}), asio::use_future);
  // Without this wait the agent could close before the request arrived, and the test would cover a
  // call on a dead connection, which is checked further down.
  ASSERT_TRUE(WaitUntil([&] { return agent->ReceivedCount("process.scan") == 1; }));
  agent->Close();
  // The wait is bounded, so a call that is never woken fails the test here; get alone would block
  // forever.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(rpc::IsConnectionClosed(r.err)) << r.err.Text();
  EXPECT_TRUE(Gone(agent->LocalAddress()));
  EXPECT_TRUE(Logged("Client disconnected: " + agent->LocalAddress()));
  // The client stays usable after it left the registry: calls fail at once.
  r = io_.Run(client->ScanProcess(protocol::ScanRule{}));
  EXPECT_TRUE(rpc::IsConnectionClosed(r.err));
  // With no agent registered for the host, a scan fails at once.
  r = io_.Run(mgr_.ScanHost("127.0.0.2", protocol::ScanRule{}));
  // The two failures differ: the Agent kept by the caller reports a closed connection, while
  // ScanHost looks the host up afresh and finds nobody registered.
  EXPECT_EQ(r.err.Text(), "client not connected");
  EXPECT_EQ(r.err.Kind(), ErrorKind::kUnavailable);
}

// Sends heartbeats as raw bytes, to pin down which forms get an answer, the exact text of that
// answer, and the values logged for missing fields.
TEST_F(RegistryTest, HeartbeatsAreLoggedAndAnswered) {
  RawPeer peer;
  ConnectRaw(peer);
  struct Case {
    std::string body;
    std::string reply;  // empty: no answer expected
    std::string logged;
  };
  // A request without an id, or with a null id, is a notification: it is logged but not answered.
  // Fields that are absent count as zero, so the second case logs load=0.
  const Case cases[] = {
      {R"({"id":1,"method":"system.heartbeat","params":{"timestamp":17,"client_id":"n1","load":3}})",
       R"({"id":1,"result":null,"jsonrpc":"2.0"})",
       "Received heartbeat from client n1: timestamp=17, load=3"},
      // Keys match regardless of case when no exact key is there.
      {R"({"id":2,"method":"system.heartbeat","params":{"TimeStamp":5,"CLIENT_ID":"n2"}})",
       R"({"id":2,"result":null,"jsonrpc":"2.0"})",
       "Received heartbeat from client n2: timestamp=5, load=0"},
      {R"({"method":"system.heartbeat","params":{"timestamp":8,"client_id":"n3","load":1}})", "",
       "Received heartbeat from client n3: timestamp=8, load=1"},
      {R"({"id":null,"method":"system.heartbeat","params":null})", "",
       "Received heartbeat from client : timestamp=0, load=0"},
      {R"({"id":3,"method":"system.heartbeat","params":null})",
       R"({"id":3,"result":null,"jsonrpc":"2.0"})", ""},
      {R"({"id":4,"method":"system.heartbeat","params":{}})",
       R"({"id":4,"result":null,"jsonrpc":"2.0"})", ""},
      // Absent params: logged with zero values, answered with null.
      {R"({"id":5,"method":"system.heartbeat"})", R"({"id":5,"result":null,"jsonrpc":"2.0"})", ""},
      // Ids are echoed unchanged, of the same kind.
      {R"({"id":7,"method":"system.heartbeat"})", R"({"id":7,"result":null,"jsonrpc":"2.0"})", ""},
      {R"({"id":"abc","method":"system.heartbeat"})",
       R"({"id":"abc","result":null,"jsonrpc":"2.0"})", ""},
      {R"({"id":-3,"method":"system.heartbeat"})", R"({"id":-3,"result":null,"jsonrpc":"2.0"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_FALSE(peer.Write(Frame(c.body)));
    // When no reply is expected nothing is read. An unwanted answer would still show, because the
    // next case would read it in place of its own.
    if (!c.reply.empty()) {
      auto reply = peer.ReadFrame();
      ASSERT_FALSE(reply.err) << reply.err.Text();
      EXPECT_EQ(reply.value, c.reply);
    }
    // Cases with empty params leave the text blank, because their zero-value line equals the one
    // already logged for the null id and would match at once.
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged));
    }
  }
  // Catches a surplus answer after the last case, which no later read would reveal.
  EXPECT_TRUE(peer.Quiet());
}

// Params of the wrong shape or type are refused with -32602 and the connection stays open, so one
// peer can send them all.
TEST_F(RegistryTest, BadHeartbeatParams) {
  RawPeer peer;
  ConnectRaw(peer);
  // Covers a wrong field type, params that are an array or a bare number, a fraction for an
  // integer, and 9223372036854775808, which is 2^63 and so one more than a signed 64-bit integer
  // holds. The id can repeat because each answer is read before the next call goes out.
  const std::string calls[] = {
      R"({"id":1,"method":"system.heartbeat","params":{"timestamp":"soon"}})",
      R"({"id":1,"method":"system.heartbeat","params":[1,2]})",
      R"({"id":1,"method":"system.heartbeat","params":5})",
      R"({"id":1,"method":"system.heartbeat","params":{"load":1.5}})",
      R"({"id":1,"method":"system.heartbeat","params":{"load":9223372036854775808}})",
  };
  for (const std::string& body : calls) {
    SCOPED_TRACE(body);
    ASSERT_FALSE(peer.Write(Frame(body)));
    auto reply = peer.ReadFrame();
    ASSERT_FALSE(reply.err) << reply.err.Text();
    // Only the start and the end are fixed; the decoder's own message stands between them.
    EXPECT_THAT(reply.value, ::testing::StartsWith(
                                 R"({"id":1,"error":{"code":-32602,"message":"invalid params: )"));
    EXPECT_THAT(reply.value, ::testing::EndsWith(R"("},"jsonrpc":"2.0"})"));
  }
  // As a notification the same request gets no answer and no log line.
  std::size_t before = log_.Text().size();
  ASSERT_FALSE(peer.Write(
      Frame(R"({"method":"system.heartbeat","params":{"timestamp":"soon","client_id":"bad"}})")));
  EXPECT_TRUE(peer.Quiet());
  // The size is compared after the check for silence, which gives the server time to handle the
  // notification first.
  EXPECT_EQ(log_.Text().size(), before);
}

// Registers handlers that throw, fail and succeed, then checks how each outcome looks on the wire.
TEST_F(RegistryTest, RouterAnswersOnTheServersConnections) {
  mgr_.Router().Register(
      "test.fail",
      [](rpc::RpcConnection&, const rpc::RpcRequest&) -> asio::awaitable<rpc::HandlerResult> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the exception comes out when the
        // handler is awaited and not when it is called.
        co_return rpc::HandlerResult::Null();
      });
  mgr_.Router().Register(
      "test.error",
      [](rpc::RpcConnection&, const rpc::RpcRequest&) -> asio::awaitable<rpc::HandlerResult> {
        // A plain Error carries no RPC code, so the peer sees -32603 with the error's text.
        co_return rpc::HandlerResult::Fail(Error("plain failure"));
      });
  mgr_.Router().Register(
      "test.rpcerror",
      [](rpc::RpcConnection&, const rpc::RpcRequest&) -> asio::awaitable<rpc::HandlerResult> {
        // An RpcError keeps its own code and message, and without data the reply has no data
        // field.
        co_return rpc::HandlerResult::Fail(rpc::RpcError{-32001, "own error", std::nullopt});
      });
  mgr_.Router().Register(
      "test.value",
      [](rpc::RpcConnection&, const rpc::RpcRequest&) -> asio::awaitable<rpc::HandlerResult> {
        co_return rpc::HandlerResult::Value(std::string("first"));
      });
  // A second handler under the same name replaces the first.
  mgr_.Router().Register(
      "test.value",
      [](rpc::RpcConnection&, const rpc::RpcRequest&) -> asio::awaitable<rpc::HandlerResult> {
        co_return rpc::HandlerResult::Value(std::string("second"));
      });

  RawPeer peer;
  ConnectRaw(peer);
  struct Case {
    std::string body;
    std::string reply;
  };
  // Method names are matched exactly, so System.HeartBeat is unknown, although the keys inside
  // heartbeat params ignore case. Requests that leave out "jsonrpc" are served as well, and string
  // ids come back as strings.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"process.scan"})",
       R"({"id":3,"error":{"code":-32601,"message":"method not found: process.scan"},"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"System.HeartBeat"})",
       R"({"id":4,"error":{"code":-32601,"message":"method not found: System.HeartBeat"},"jsonrpc":"2.0"})"},
      {R"({"id":"x","method":"test.fail"})",
       R"({"id":"x","error":{"code":-32603,"message":"internal error: boom"},"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"test.error"})",
       R"({"id":5,"error":{"code":-32603,"message":"plain failure"},"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"test.rpcerror"})",
       R"({"id":6,"error":{"code":-32001,"message":"own error"},"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"test.value"})", R"({"id":7,"result":"second","jsonrpc":"2.0"})"},
      // After the failing handler the connection goes on.
      {R"({"id":8,"method":"system.heartbeat"})", R"({"id":8,"result":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_FALSE(peer.Write(Frame(c.body)));
    auto reply = peer.ReadFrame();
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(reply.value, c.reply);
  }
  EXPECT_TRUE(Logged("Panic in handler for test.fail: boom"));
  EXPECT_THAT(log_.Text(), HasSubstr("Stack: "));

  // Notifications get no answer, whatever their handler does; an unknown
  // method as a notification leaves no trace.
  std::size_t before = log_.Text().size();
  ASSERT_FALSE(peer.Write(Frame(R"({"method":"process.scan"})")));
  ASSERT_FALSE(peer.Write(Frame(R"({"method":"test.error"})")));
  ASSERT_FALSE(peer.Write(Frame(R"({"id":null,"method":"test.rpcerror"})")));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(log_.Text().size(), before);
  // Sent after the size check because a throwing handler writes to the log; here the test asks for
  // no answer and a connection that is still open.
  ASSERT_FALSE(peer.Write(Frame(R"({"method":"test.fail"})")));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_FALSE(mgr_.FindByHost(peer.LocalAddress())->Conn->Ended());
}

// How one input on the wire must end.
enum class Outcome { kAnswered, kClosedQuietly, kClosedWithLine };

// One input for WireTest: the raw bytes to send after the first call and what must become of the
// connection. The name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct WireCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
};

const std::string kHeartbeat = R"({"id":9,"method":"system.heartbeat"})";
const std::string kHeartbeatReply = R"({"id":9,"result":null,"jsonrpc":"2.0"})";
// The body has 36 bytes, so this is "36". It must stay below kHeartbeat, since these objects are
// initialised in the order of their definitions.
const std::string kLen = std::to_string(kHeartbeat.size());

// Found by gtest through the namespace of WireCase; without it, a failure message would show the
// struct as raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Combines the running server of RegistryTest with a parameter, so each case has a server and
// connections of its own.
class WireTest : public RegistryTest, public ::testing::WithParamInterface<WireCase> {};

// Sends the bytes of one case and checks three things: the fate of the connection, what the server
// printed to stderr, and that another agent goes on undisturbed.
TEST_P(WireTest, EndsOnlyThatConnection) {
  const WireCase& c = GetParam();
  // A bystander on another address must not notice anything.
  auto bystander = Dial("127.0.0.3");
  ASSERT_TRUE(Registered(bystander->LocalAddress()));

  RawPeer peer;
  ConnectRaw(peer);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(peer.Write(c.bytes));
  std::string stderr_text;
  if (c.outcome == Outcome::kAnswered) {
    auto reply = peer.ReadFrame();
    // The capture is ended before the assertions in both branches. If a failed assertion left it
    // open, the next test to start one would abort the program.
    stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(reply.value, kHeartbeatReply);
    EXPECT_TRUE(Registered(peer.LocalAddress()));
    EXPECT_EQ(stderr_text, "");
  } else {
    bool closed = peer.WaitClosed();
    // The text is taken as soon as the peer sees the close, so the server has to print its line
    // before it closes the connection.
    stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(Gone(peer.LocalAddress()));
    if (c.outcome == Outcome::kClosedQuietly) {
      EXPECT_EQ(stderr_text, "");
    } else {
      EXPECT_THAT(stderr_text,
                  ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          ".*protocol error.*\n"));
    }
  }
  EXPECT_FALSE(bystander->Ended());
  // An exchange over the bystander's connection proves that it still works, which the absence of a
  // close alone would not.
  auto hb = io_.Run(bystander->Heartbeat({1, "bystander", 0}, true));
  EXPECT_FALSE(hb) << hb.Text();
}

// The cases run from unusual but accepted framing to faulty input. A repeated length header counts
// by its last value (36, not 3), and bytes after a complete JSON value are skipped within the
// frame. 4294967296 is 2^32, one more than a 32-bit length can hold. Where the body stops before a
// value is complete, as with 10 of 36 bytes or blanks alone, the close is quiet; the other faults
// print a line. The case with id 0 answers the waiting OS information call, and the heartbeat
// after it shows that the connection survived.
INSTANTIATE_TEST_SUITE_P(
    Framing, WireTest,
    ::testing::Values(
        WireCase{"Plain", Frame(kHeartbeat), Outcome::kAnswered},
        WireCase{
            "OtherHeaderBefore",
            "Content-Type: application/json\r\nContent-Length: " + kLen + "\r\n\r\n" + kHeartbeat,
            Outcome::kAnswered},
        WireCase{"OtherHeaderAfter",
                 "Content-Length: " + kLen + "\r\nContent-Type: x\r\n\r\n" + kHeartbeat,
                 Outcome::kAnswered},
        WireCase{"LastLengthCounts",
                 "Content-Length: 3\r\nContent-Length: " + kLen + "\r\n\r\n" + kHeartbeat,
                 Outcome::kAnswered},
        WireCase{"LengthWithBlanks", "Content-Length:  " + kLen + " \t\r\n\r\n" + kHeartbeat,
                 Outcome::kAnswered},
        WireCase{"RestOfBodySkipped", Frame(kHeartbeat + " {]garbage"), Outcome::kAnswered},
        WireCase{"ResultWithNullErrorIsASuccess",
                 Frame(R"({"id":0,"result":{"cpus":1},"error":null})") + Frame(kHeartbeat),
                 Outcome::kAnswered},
        WireCase{"ZeroLength", "Content-Length: 0\r\n\r\n", Outcome::kClosedWithLine},
        WireCase{"NoLength", "Content-Type: x\r\n\r\n", Outcome::kClosedWithLine},
        WireCase{"LowerCaseLength", "content-length: " + kLen + "\r\n\r\n" + kHeartbeat,
                 Outcome::kClosedWithLine},
        WireCase{"LineFeedAlone", "Content-Length: " + kLen + "\n\n" + kHeartbeat + Frame("{}"),
                 Outcome::kClosedWithLine},
        WireCase{"CarriageReturnWithoutLineFeed", "Content-Length: " + kLen + "\r\r\n",
                 Outcome::kClosedWithLine},
        WireCase{"LengthNotANumber", "Content-Length: 12a\r\n\r\n", Outcome::kClosedWithLine},
        WireCase{"LengthAbove32Bits", "Content-Length: 4294967296\r\n\r\n",
                 Outcome::kClosedWithLine},
        WireCase{"EmptyBatch", Frame("[]"), Outcome::kClosedWithLine},
        WireCase{"Batch", Frame("[" + kHeartbeat + "]"), Outcome::kClosedWithLine},
        WireCase{"NotAnObject", Frame("42"), Outcome::kClosedWithLine},
        WireCase{"NotJson", Frame("{x}"), Outcome::kClosedWithLine},
        WireCase{"MethodAndResult", Frame(R"({"id":1,"method":"system.heartbeat","result":1})"),
                 Outcome::kClosedWithLine},
        WireCase{"NeitherRequestNorResponse", Frame(R"({"id":1})"), Outcome::kClosedWithLine},
        WireCase{"MethodNotAString", Frame(R"({"id":1,"method":5})"), Outcome::kClosedWithLine},
        WireCase{"FractionalId", Frame(R"({"id":1.5,"method":"system.heartbeat"})"),
                 Outcome::kClosedWithLine},
        WireCase{"BooleanId", Frame(R"({"id":true,"method":"system.heartbeat"})"),
                 Outcome::kClosedWithLine},
        WireCase{"ValueLongerThanLength", "Content-Length: 10\r\n\r\n" + kHeartbeat,
                 Outcome::kClosedQuietly},
        WireCase{"OnlyWhiteSpace", Frame("   "), Outcome::kClosedQuietly}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// Calls Add and Remove directly, using the connections of two live agents under made-up keys, so
// the order of replacement and removal is fixed and does not depend on timing.
TEST_F(RegistryTest, RemovalOnlyDropsItsOwnConnection) {
  auto a = Dial("127.0.0.2");
  auto b = Dial("127.0.0.3");
  ASSERT_TRUE(Registered(a->LocalAddress()));
  ASSERT_TRUE(Registered(b->LocalAddress()));
  auto conn_a = mgr_.FindByHost("127.0.0.2")->Conn;
  auto conn_b = mgr_.FindByHost("127.0.0.3")->Conn;

  // A newer connection under the same key survives the late removal of the
  // older one.
  mgr_.Add("10.0.0.5:40000", conn_a);
  auto newer = mgr_.Add("10.0.0.5:40000", conn_b);
  EXPECT_EQ(newer->ID, "10.0.0.5:40000");
  // The entry now holds conn_b, so removing it on behalf of conn_a must change nothing.
  mgr_.Remove("10.0.0.5:40000", conn_a.get());
  EXPECT_EQ(mgr_.FindByHost("10.0.0.5")->Conn, conn_b);
  mgr_.Remove("10.0.0.5:40000", conn_b.get());
  EXPECT_EQ(mgr_.FindByHost("10.0.0.5"), nullptr);

  // Removing an unknown key does nothing and logs nothing.
  // (The agents' OS information may still be logged meanwhile.)
  std::size_t before = log_.Text().size();
  mgr_.Remove("10.0.0.6:1");
  // Only the text after the mark is searched, and for the key alone, since other lines may arrive
  // in between.
  EXPECT_THAT(log_.Text().substr(before), Not(HasSubstr("10.0.0.6")));

  // A key without a port has no host: listed whole, found only by itself.
  mgr_.Add("no-port", conn_a);
  EXPECT_EQ(mgr_.FindByHost("no-port")->ID, "no-port");
  EXPECT_THAT(*mgr_.GetConnectedHosts(), UnorderedElementsAre("127.0.0.2", "127.0.0.3", "no-port"));
  // Entries added by hand are also removed by hand, since TearDown waits for an empty registry.
  mgr_.Remove("no-port");
  EXPECT_TRUE(Logged("Client disconnected: no-port"));
}

// An error comes back as a value that is true when set. The port taken by the fixture's registry
// gives the first failure; -1 and 65536 lie just outside the valid range of 0 to 65535.
TEST_F(RegistryTest, ListenerErrors) {
  Registry other;
  Error err = other.StartTCPServer(io_.Executor(), mgr_.ListenPort());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("already in use"));
  EXPECT_THAT(err.Text(), HasSubstr(":" + std::to_string(mgr_.ListenPort())));
  EXPECT_TRUE(other.StartTCPServer(io_.Executor(), -1));
  EXPECT_TRUE(other.StartTCPServer(io_.Executor(), 65536));
  // The line names the port that was asked for, here 0, not the one the system picked.
  EXPECT_TRUE(Logged("Client RPC server listening on :0"));
}

// A manager of its own with small limits.
class LimitsTest : public ::testing::Test {
 protected:
  // Each test calls this once before connecting, because its limits have to be fixed when the
  // listener starts; until then ListenPort is 0.
  void Start(Limits limits) { ASSERT_FALSE(mgr_.StartTCPServer(io_.Executor(), 0, limits)); }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return !mgr_.GetConnectedHosts(); }));
  }

  // Counts the registered connections of one host. An empty registry returns nullopt, which counts
  // as 0.
  std::size_t Listed(const std::string& host) {
    auto hosts = mgr_.GetConnectedHosts();
    return hosts ? static_cast<std::size_t>(std::count(hosts->begin(), hosts->end(), host)) : 0;
  }

  test::LogCapture log_{"info"};
  test::IoRunner io_{2};
  Registry mgr_;
};

// Connections from one address beyond the bound are closed at once and reported; other
// addresses are not affected, and a place that comes free is taken again.
TEST_F(LimitsTest, ConnectionsPerAddressAreBounded) {
  Limits limits;
  limits.max_conns_per_address = 2;
  Start(limits);
  std::vector<RawPeer> kept(2);
  for (RawPeer& peer : kept) {
    ASSERT_FALSE(peer.Connect("127.0.0.9", "127.0.0.1", mgr_.ListenPort()));
    auto first = peer.ReadBytes(kFirstCall.size());
    ASSERT_FALSE(first.err) << first.err.Text();
  }
  // Both places must be taken before the extra peers arrive, or one of those could be let in.
  ASSERT_TRUE(WaitUntil([&] { return Listed("127.0.0.9") == 2; }));

  for (int i = 0; i < 3; ++i) {
    RawPeer extra;
    ASSERT_FALSE(extra.Connect("127.0.0.9", "127.0.0.1", mgr_.ListenPort()));
    std::string got;
    // Connecting succeeds even beyond the bound, because the server accepts before it refuses; the
    // refusal shows as a close without a single byte sent.
    EXPECT_TRUE(extra.WaitClosed(std::chrono::seconds(10), &got));
    EXPECT_EQ(got, "");  // not even asked for its OS information
  }
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Contains(
        "Refused agent connection from 127.0.0.9: the limit of 2 connections per address is "
        "reached");
  }));
  EXPECT_THAT(log_.Text(), HasSubstr("level=WARN"));
  // The refused connections never entered the registry, and the two kept ones are still there.
  EXPECT_EQ(Listed("127.0.0.9"), 2u);

  // Another address has places of its own.
  auto other = io_.Run(TestAgent::Dial(
      "127.0.0.10", tcp::endpoint(asio::ip::make_address("127.0.0.1"), mgr_.ListenPort())));
  ASSERT_FALSE(other.err) << other.err.Text();
  ASSERT_TRUE(WaitUntil([&] { return Listed("127.0.0.10") == 1; }));

  // A place that comes free is taken by the next connection.
  kept[0].Close();
  // Waits until the server has noticed the close; a connection made earlier could still find the
  // address full.
  ASSERT_TRUE(WaitUntil([&] { return Listed("127.0.0.9") == 1; }));
  RawPeer again;
  ASSERT_FALSE(again.Connect("127.0.0.9", "127.0.0.1", mgr_.ListenPort()));
  auto first = again.ReadBytes(kFirstCall.size());
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(WaitUntil([&] { return Listed("127.0.0.9") == 2; }));

  kept[1].Close();
  again.Close();
  other.value->Close();
}

// Without a bound (0) every connection of an address is kept, as two agents on one host are.
TEST_F(LimitsTest, ZeroKeepsEveryConnection) {
  Limits limits;
  limits.max_conns_per_address = 0;
  Start(limits);
  std::vector<RawPeer> peers(5);
  for (RawPeer& peer : peers) {
    ASSERT_FALSE(peer.Connect("127.0.0.9", "127.0.0.1", mgr_.ListenPort()));
    ASSERT_FALSE(peer.ReadBytes(kFirstCall.size()).err);
  }
  // All five connections share one address and are told apart by their source ports.
  EXPECT_TRUE(WaitUntil([&] { return Listed("127.0.0.9") == 5; }));
  EXPECT_FALSE(log_.Contains("Refused agent connection"));
  for (RawPeer& peer : peers) peer.Close();
}

// A scan of an agent that never answers ends at the call timeout; the agent stays
// registered and its late answer is ignored.
TEST_F(LimitsTest, ScanOfASilentAgentEndsAtTheCallTimeout) {
  Limits limits;
  // The timeout covers each call on the agent, so the unanswered OS information call runs into it
  // as well as the scan.
  limits.call_timeout = std::chrono::milliseconds(300);
  Start(limits);
  RawPeer peer;
  ASSERT_FALSE(peer.Connect("127.0.0.9", "127.0.0.1", mgr_.ListenPort()));
  ASSERT_FALSE(peer.ReadBytes(kFirstCall.size()).err);
  ASSERT_TRUE(WaitUntil([&] { return mgr_.FindByHost("127.0.0.9") != nullptr; }));
  auto client = mgr_.FindByHost("127.0.0.9");
  ::testing::internal::CaptureStderr();
  auto r = io_.Run(client->ScanProcess(protocol::ScanRule{}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "call timeout");
  // The OS information call was not answered either.
  EXPECT_TRUE(
      WaitUntil([&] { return log_.Contains("Failed to get OS info from client: call timeout"); }));
  // The scan request has been waiting unread in the peer's socket since before the timeout. It is
  // taken off now, so that the next read returns the second scan.
  auto scan = peer.ReadFrame();
  ASSERT_FALSE(scan.err);
  // Ids count up per connection: 0 was the OS information call, 1 the scan that timed out, and 2
  // will be the next one. This answer therefore comes for a call that nobody waits for any more.
  ASSERT_FALSE(peer.Write(Frame(R"({"id":1,"result":{"processes":[]}})")));
  // The agent is still there and its connection serves the next call.
  ASSERT_EQ(mgr_.FindByHost("127.0.0.9"), client);
  // Started without blocking, because the test thread itself has to play the agent and answer the
  // request.
  auto next =
      asio::co_spawn(io_.Context(), client->ScanProcess(protocol::ScanRule{}), asio::use_future);
  auto req = peer.ReadFrame();
  ASSERT_FALSE(req.err);
  EXPECT_EQ(req.value, R"({"id":2,"jsonrpc":"2.0","method":"process.scan","params":{"rule":{}}})");
  // A null process list is accepted as a valid result.
  ASSERT_FALSE(peer.Write(Frame(R"({"id":2,"result":{"processes":null}})")));
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(next.get().err);
  peer.Close();
  // The late answer went out before the answer to call 2 on the same connection, so the server had
  // dealt with it by the time the second scan finished.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ignoring response 1 from"));
}

// A key needs a port to have a host. Brackets are removed and an IPv6 zone such as %eth0 stays
// part of the host.
TEST(HostOfKey, SplitsAtLastColon) {
  EXPECT_EQ(HostOfKey("10.0.0.5:40000"), "10.0.0.5");
  EXPECT_EQ(HostOfKey("[::1]:40000"), "::1");
  EXPECT_EQ(HostOfKey("[fe80::1%eth0]:7"), "fe80::1%eth0");
  // A bare IPv6 address has colons but no port: splitting ::1 at its last colon would wrongly
  // leave ":" as host and 1 as port. In [::1] the last colon lies inside the brackets, so there is
  // no port either.
  EXPECT_EQ(HostOfKey("::1"), std::nullopt);
  EXPECT_EQ(HostOfKey("[::1]"), std::nullopt);
  EXPECT_EQ(HostOfKey("host"), std::nullopt);
}

}  // namespace
}  // namespace morla::agents
