// The agent listener of the real morla-server: agents dial in, are listed by
// /api/clients and are dropped when they leave; a taken agent port is logged and
// the server runs on without agents.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "pkg/rpc/frame.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/raw_peer.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;

std::unique_ptr<TestServer> Started(int rpc_port = 0, std::string extra = "") {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  if (s.err) return nullptr;
  s.value->config.log_level = "info";
  s.value->config.extra = std::move(extra);
  // A given agent port is taken on purpose: then only HTTP has to come up.
  if (rpc_port != 0) s.value->config.rpc_port = rpc_port;
  Error err = s.value->StartServing(rpc_port == 0 ? TestServer::AgentListener::kRequired
                                                  : TestServer::AgentListener::kMayFail);
  EXPECT_FALSE(err) << err.Text();
  return std::move(s.value);
}

std::string Clients(const TestServer& s) {
  auto r = HttpGet(s.config.server_port, "/api/clients");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  return r.value.body;
}

TEST(AgentLinkTest, AgentsAreListedWhileConnected) {
  auto s = Started();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->process->WaitForOutput("Client RPC server listening on :" +
                                        std::to_string(s->config.rpc_port)));
  EXPECT_EQ(Clients(*s), R"({"data":null})");

  IoRunner io;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), s->config.rpc_port);
  auto a = io.Run(TestAgent::Dial("127.0.0.2", server));
  ASSERT_FALSE(a.err) << a.err.Text();
  auto b = io.Run(TestAgent::Dial("127.0.0.3", server));
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: " + a.value->LocalAddress()));
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: " + b.value->LocalAddress()));
  ASSERT_TRUE(s->process->WaitForOutput("Client OS Info: &{test-agent linux amd64 4}"));
  std::string body = Clients(*s);
  EXPECT_TRUE(body == R"({"data":["127.0.0.2","127.0.0.3"]})" ||
              body == R"({"data":["127.0.0.3","127.0.0.2"]})")
      << body;

  // A heartbeat is logged and answered.
  Error hb = io.Run(a.value->Heartbeat({42, "agent-a", 7}, true));
  EXPECT_FALSE(hb) << hb.Text();
  EXPECT_TRUE(
      s->process->WaitForOutput("Received heartbeat from client agent-a: timestamp=42, load=7"));

  a.value->Close();
  ASSERT_TRUE(s->process->WaitForOutput("Client disconnected: " + a.value->LocalAddress()));
  EXPECT_EQ(Clients(*s), R"({"data":["127.0.0.3"]})");

  // A malformed frame ends only that agent's connection.
  ASSERT_FALSE(io.Run(b.value->WriteRaw("Content-Length: 0\r\n\r\n")));
  io.Run(b.value->WaitDisconnect());
  ASSERT_TRUE(s->process->WaitForOutput("Client disconnected: " + b.value->LocalAddress()));
  EXPECT_EQ(Clients(*s), R"({"data":null})");
  EXPECT_THAT(s->process->Stderr(), HasSubstr("protocol error"));
}

TEST(AgentLinkTest, ConnectionsResetAtOnceKeepTheirAddress) {
  auto s = Started();
  ASSERT_TRUE(s);
  // Each connection is reset by its peer (linger 0) before the server asks who
  // it is: the key must still be the peer's address, one entry per connection.
  std::vector<std::string> peers;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000004);  // 127.0.0.4
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(s->config.rpc_port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    peers.push_back("127.0.0.4:" + std::to_string(ntohs(local.sin_port)));
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  for (const std::string& peer : peers) {
    EXPECT_TRUE(s->process->WaitForOutput("Client disconnected: " + peer)) << peer;
  }
  EXPECT_THAT(s->process->Stdout() + s->process->Stderr(),
              ::testing::Not(HasSubstr("unknown address")));
  EXPECT_EQ(Clients(*s), R"({"data":null})");
}

// The agent link's limits from config.yaml: connections from one address beyond the
// bound are closed at once and reported, a frame announcing more than the frame limit
// ends its connection before its body is sent; other agents and HTTP go on.
TEST(AgentLinkTest, LimitsFromTheConfiguration) {
  auto s = Started(0, "rpc:\n  maxFrameBytes: 1024\n  maxConnsPerAddress: 2\n");
  ASSERT_TRUE(s);
  const int port = s->config.rpc_port;
  std::vector<RawPeer> kept(2);
  for (RawPeer& peer : kept) {
    ASSERT_FALSE(peer.Connect("127.0.0.7", "127.0.0.1", port));
    ASSERT_FALSE(peer.ReadFrame().err);  // asked for its OS information
  }
  RawPeer refused;
  ASSERT_FALSE(refused.Connect("127.0.0.7", "127.0.0.1", port));
  std::string got;
  EXPECT_TRUE(refused.WaitClosed(std::chrono::seconds(10), &got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(s->process->WaitForOutput(
      "Refused agent connection from 127.0.0.7: the limit of 2 connections per address is "
      "reached"));
  EXPECT_EQ(Clients(*s), R"({"data":["127.0.0.7","127.0.0.7"]})");

  RawPeer big;
  ASSERT_FALSE(big.Connect("127.0.0.8", "127.0.0.1", port));
  ASSERT_FALSE(big.ReadFrame().err);
  ASSERT_FALSE(big.Write("Content-Length: 1025\r\n\r\n"));
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_TRUE(s->process->WaitForOutput("frame of 1025 bytes exceeds the limit of 1024 bytes",
                                        std::chrono::seconds(10), ServerProcess::Stream::kStderr));
  // A frame within the limit is served.
  ASSERT_FALSE(kept[0].Write(
      rpc::EncodeFrame(R"({"id":1,"method":"system.heartbeat","params":{"client_id":"k"}})")));
  auto reply = kept[0].ReadFrame();
  ASSERT_FALSE(reply.err) << reply.err.Text();
  EXPECT_EQ(reply.value, R"({"id":1,"result":null,"jsonrpc":"2.0"})");
  auto ping = HttpGet(s->config.server_port, "/ping");
  ASSERT_FALSE(ping.err);
  EXPECT_EQ(ping.value.status, 200);
}

TEST(AgentLinkTest, TakenAgentPortIsLoggedAndTheServerRunsOn) {
  // Hold the agent port with a listener of our own.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  int port = FreePort();
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto s = Started(port);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->process->WaitForOutput("failed to start client RPC server: "));
  EXPECT_THAT(s->process->Stdout(), HasSubstr(": bind: address already in use\""));
  EXPECT_EQ(Clients(*s), R"({"data":null})");
  ::close(fd);
}

// SIGTERM with agents connected and a client connection open: the server stops its
// components in order and returns from main with status 0. The agents' connections are
// closed by the server, without a "Client disconnected" line for each after the stop,
// and the last record is the stop's.
TEST(AgentLinkTest, SigtermWithAgentsConnectedEndsTheirConnectionsAndReturns) {
  auto s = Started();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->process->WaitForOutput("Client RPC server listening on :" +
                                        std::to_string(s->config.rpc_port)));
  IoRunner io;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), s->config.rpc_port);
  std::vector<std::shared_ptr<TestAgent>> agents;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    auto a = io.Run(TestAgent::Dial(from, server));
    ASSERT_FALSE(a.err) << a.err.Text();
    ASSERT_TRUE(s->process->WaitForOutput("Client connected: " + a.value->LocalAddress()));
    agents.push_back(a.value);
  }
  // An idle keep-alive client of the HTTP server.
  auto ping = HttpGet(s->config.server_port, "/ping");
  ASSERT_FALSE(ping.err);

  ASSERT_TRUE(s->process->Signal(SIGTERM));
  EXPECT_EQ(s->process->Wait(), 0) << s->process->Stderr();
  for (const auto& agent : agents) {
    io.Run(agent->WaitDisconnect());
    EXPECT_TRUE(agent->Ended());
  }
  const std::string out = s->process->Stdout();
  const std::size_t stop = out.find("msg=\"shutting down...\"");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_EQ(out.find("Client disconnected", stop), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to get OS info", stop), std::string::npos) << out;
  EXPECT_THAT(out, ::testing::EndsWith("msg=\"morla-ops server stopped.\"\n")) << out;
}

}  // namespace
}  // namespace morla::test
