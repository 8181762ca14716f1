/*
 * Runs a real Endpoint on the loopback address, with scripted agents connected to a real registry,
 * and talks to it through Client as another server would. One test compares each forwarded result
 * with a direct scan of the same host, so that forwarding changes neither values nor errors.
 * Another checks which error kind a caller sees for a refusal, a bad body, an absent server and a
 * slow answer. The secret comparison is tested on its own, without a server.
 */
#include "cli/server/service/peers/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "cli/server/service/peers/client.h"
#include "cli/server/service/peers/wire.h"
#include "pkg/json/record.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"

namespace morla::peers {
namespace {

namespace asio = boost::asio;
using boost::beast::http::verb;
using namespace std::chrono_literals;
using test::AgentStep;
using test::TestAgent;

TEST(SecretMatches, ComparesWholeTexts) {
  EXPECT_TRUE(SecretMatches("s3cret", "s3cret"));
  // A prefix of the secret and the secret with one more byte both fail on length, though every
  // shared byte matches.
  EXPECT_FALSE(SecretMatches("s3cre", "s3cret"));
  EXPECT_FALSE(SecretMatches("s3cretX", "s3cret"));
  EXPECT_FALSE(SecretMatches("", "s3cret"));
  EXPECT_FALSE(SecretMatches("", ""));
  EXPECT_FALSE(SecretMatches("s3cres", "s3cret"));
}

// The thirds have no exact binary or short decimal form, so comparing a decoded record with this
// one shows whether doubles and floats pass through JSON without loss.
protocol::ScanResponse Record(int i) {
  protocol::ProcessInfo p;
  p.PID = i;
  p.Name = "p" + std::to_string(i);
  p.CPUPercent = 0.1 + 1.0 / 3.0;
  p.MemoryPercent = 2.0f / 3.0f;
  protocol::ScanResponse r;
  r.Processes = std::vector<protocol::ProcessInfo>{p};
  return r;
}

asio::awaitable<Error> RunEndpoint(Endpoint* e) { co_return co_await e->Run(); }

class EndpointTest : public ::testing::Test {
 protected:
  // Both servers listen on port 0 and get a free port from the system. The endpoint's port is
  // known only once it listens, hence the wait before address_ is built.
  void SetUp() override {
    agents::Limits limits;
    // Short, so that a hanging agent ends in a call timeout well inside the 5 s that Post allows.
    limits.call_timeout = 500ms;
    ASSERT_FALSE(registry_.StartTCPServer(io_.Executor(), 0, limits));
    endpoint_ = std::make_unique<Endpoint>(
        io_.Executor(), registry_, EndpointOptions{"127.0.0.1", 0, "hush", EndpointLimits({})});
    asio::co_spawn(io_.Context(), RunEndpoint(endpoint_.get()), asio::detached);
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint_->Address().has_value(); }));
    address_ = "127.0.0.1:" + std::to_string(endpoint_->Address()->port());
  }
  void TearDown() override {
    // The endpoint stops first, because its handlers read the registry. It is null when SetUp
    // failed before creating it.
    if (endpoint_) io_.Run(endpoint_->Stop(1s));
    registry_.Stop();
  }

  std::shared_ptr<TestAgent> Agent(const std::string& ip, TestAgent::Scripts scripts) {
    asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), registry_.ListenPort());
    auto agent = io_.Run(TestAgent::Dial(ip, server, std::move(scripts)));
    EXPECT_FALSE(agent.err) << agent.err.Text();
    // A finished dial does not mean that the registry has the agent already, so the test waits
    // until the host can be found.
    EXPECT_TRUE(test::WaitUntil([&] { return registry_.FindByHost(ip) != nullptr; }));
    return agent.value;
  }

  Result<std::string> Post(const Client& client, const std::string& body,
                           std::chrono::milliseconds timeout = 5s) {
    return io_.Run(client.Request(address_, verb::post, std::string(kScanPath), body, timeout));
  }

  test::IoRunner io_{2};
  agents::Registry registry_;
  std::unique_ptr<Endpoint> endpoint_;
  std::string address_;
};

TEST_F(EndpointTest, BatchAnswersAreWhatALocalScanGives) {
  auto a = Agent("127.0.2.1", {{"process.scan", {AgentStep::Value(Record(1))}}});
  auto b = Agent("127.0.2.2", {{"process.scan", {AgentStep::Error(-32000, "scan failed")}}});
  auto c = Agent("127.0.2.3", {{"process.scan", {AgentStep::Hang()}}});
  // Covers a value, an agent error, a hanging agent, a host with no agent, and the first host
  // again, which must get an answer in its own place.
  const std::vector<std::string> hosts = {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.9",
                                          "127.0.2.1"};
  ScanBatch batch;
  batch.Hosts = hosts;
  batch.Rule.PIDs = {1, 2};
  Client client(io_.Executor(), ClientOptions{.secret = "hush"});
  Result<std::string> body = Post(client, json::Encode(batch));
  ASSERT_FALSE(body.err) << body.err.Text();
  ScanAnswer answer;
  ASSERT_FALSE(json::Decode(body.value, answer));
  ASSERT_EQ(answer.Results.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Runs the same scan directly on the registry; text, kind and encoded value must all agree
    // with what came over HTTP.
    Result<protocol::ScanResponse> local = io_.Run(registry_.ScanHost(hosts[i], batch.Rule));
    Result<protocol::ScanResponse> remote = FromAnswer(answer.Results[i]);
    EXPECT_EQ(remote.err.Text(), local.err.Text()) << hosts[i];
    EXPECT_EQ(remote.err.Kind(), local.err.Kind()) << hosts[i];
    EXPECT_EQ(json::Encode(remote.value), json::Encode(local.value)) << hosts[i];
  }
  EXPECT_EQ(FromAnswer(answer.Results[0]).value, Record(1));
  EXPECT_EQ(FromAnswer(answer.Results[2]).err.Text(), "call timeout");
  EXPECT_EQ(FromAnswer(answer.Results[3]).err.Text(), "client not connected");
  EXPECT_TRUE(FromAnswer(answer.Results[3]).err.Is(ErrorKind::kUnavailable));

  // The list of this server's agents.
  Result<std::string> list =
      io_.Run(client.Request(address_, verb::get, std::string(kAgentsPath), "", 5s));
  ASSERT_FALSE(list.err) << list.err.Text();
  HostList hosts_here;
  ASSERT_FALSE(json::Decode(list.value, hosts_here));
  ASSERT_TRUE(hosts_here.Hosts);
  EXPECT_EQ(hosts_here.Hosts->size(), 3u);
}

TEST_F(EndpointTest, FailuresHaveTheirKinds) {
  Client wrong(io_.Executor(), ClientOptions{.secret = "loud"});
  Result<std::string> refused = Post(wrong, R"({"hosts":[]})");
  EXPECT_TRUE(refused.err.Is(ErrorKind::kProtocol)) << refused.err.Text();
  // Only the status reaches the caller's error text; the JSON body of the refusal does not.
  EXPECT_EQ(refused.err.Text(), "status 401");

  Client client(io_.Executor(), ClientOptions{.secret = "hush"});
  Result<std::string> bad = Post(client, "not json");
  EXPECT_EQ(bad.err.Text(), "status 400");

  // Nobody listens there.
  asio::io_context ctx;
  // Binding to port 0 and closing again yields a port number that was free a moment ago, so the
  // connection is refused.
  asio::ip::tcp::acceptor closed(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string nowhere = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  Result<std::string> gone =
      io_.Run(client.Request(nowhere, verb::post, std::string(kScanPath), "{}", 5s));
  EXPECT_TRUE(gone.err.Is(ErrorKind::kUnavailable)) << gone.err.Text();

  // An answer slower than the request's own limit.
  auto slow = Agent("127.0.2.4", {{"process.scan", {AgentStep::Hang()}}});
  const auto start = std::chrono::steady_clock::now();
  // The 100 ms limit of the request ends before the agent's 500 ms call limit, so the timeout seen
  // is the client's and not a result inside an answer.
  Result<std::string> late = Post(client, R"({"hosts":["127.0.2.4"],"rule":{}})", 100ms);
  EXPECT_TRUE(late.err.Is(ErrorKind::kTimeout)) << late.err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The kept connection still serves after a timeout elsewhere: a new request works.
  Result<std::string> again = Post(client, R"({"hosts":["127.0.2.9"],"rule":{}})");
  ASSERT_FALSE(again.err) << again.err.Text();
  // The literal pins the wire form: servers exchange the error kind as a number, 3 for
  // kUnavailable, and a failed result carries no other field.
  EXPECT_EQ(again.value, R"({"results":[{"error":"client not connected","kind":3}]})");
}

}  // namespace
}  // namespace morla::peers
