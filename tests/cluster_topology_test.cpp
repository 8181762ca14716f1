// Cluster scan and cluster topology of the real morla-server, with scripted agents
// connected from distinct loopback addresses, each of which the server sees as one host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "pkg/protocol/scan.h"
#include "pkg/rpc/frame.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/raw_peer.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr const char* kC = "127.0.0.4";  // listed, but no agent connects from it
constexpr const char* kD = "127.0.0.5";
constexpr const char* kE = "127.0.0.6";

protocol::ConnectionInfo Conn(std::string status, std::uint32_t lport, std::string rip,
                              std::uint32_t rport) {
  protocol::ConnectionInfo c;
  c.FD = 3;
  c.Family = 2;
  c.Type = 1;
  c.Laddr = {"0.0.0.0", lport};
  c.Raddr = {std::move(rip), rport};
  c.Status = std::move(status);
  return c;
}

protocol::ProcessInfo Proc(std::int32_t pid, std::string name,
                           std::vector<protocol::ConnectionInfo> conns) {
  protocol::ProcessInfo p;
  p.PID = pid;
  p.Name = std::move(name);
  p.Cmdline = "/usr/bin/" + p.Name;
  p.Status = "S";
  p.Connections = std::move(conns);
  return p;
}

protocol::ScanResponse Scan(std::vector<protocol::ProcessInfo> processes) {
  protocol::ScanResponse r;
  r.Processes = std::move(processes);
  return r;
}

// How often `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Serialises each element of a JSON array, sorted: the graph's lists come in the order the
// scans finished, which the tests do not fix.
std::vector<std::string> Sorted(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(boost::json::serialize(v));
  std::sort(out.begin(), out.end());
  return out;
}

std::string Obj2(const std::string& k1, const std::string& v1, const std::string& k2,
                 const std::string& v2) {
  return "{\"" + k1 + "\":\"" + v1 + "\",\"" + k2 + "\":\"" + v2 + "\"}";
}
std::string Combo(const std::string& host) { return Obj2("id", host, "label", host); }
std::string Edge(const std::string& from, const std::string& to) {
  return Obj2("source", from, "target", to);
}
std::string Node(const std::string& host, int pid, const std::string& label) {
  return "{\"comboId\":\"" + host + "\",\"id\":\"" + host + "_" + std::to_string(pid) +
         "\",\"label\":\"" + label + "\"}";
}

class ClusterTopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestServer::Create();
    ASSERT_FALSE(s.err) << s.err.Text();
    server_ = std::move(s.value);
    server_->config.extra = ExtraConfig();
    Error err = server_->StartServing();
    ASSERT_FALSE(err) << err.Text();
  }

  // Further lines of config.yaml.
  virtual std::string ExtraConfig() const { return ""; }

  // Connects a scripted agent from `ip` and waits until the server lists it.
  std::shared_ptr<TestAgent> Agent(const std::string& ip) {
    asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(server_->config.rpc_port));
    auto agent = io_.Run(TestAgent::Dial(ip, server));
    EXPECT_FALSE(agent.err) << agent.err.Text();
    // The registry lists each agent by its host.
    EXPECT_TRUE(WaitUntil([&] {
      return Http("GET", "/api/clients").body.find('"' + ip + '"') != std::string::npos;
    })) << "agent from "
        << ip << " never registered";
    agents_.push_back(agent.value);
    return agent.value;
  }

  HttpResponse Http(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = HttpRequest(method, "127.0.0.1", server_->config.server_port, target, body,
                         {{"Content-Type", "application/json"}});
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // Creates a cluster through the API and returns its id.
  std::string CreateCluster(const std::string& hosts_json, const std::string& rules_json = "{}") {
    const std::string name = "c" + std::to_string(++clusters_);
    HttpResponse r = Http(
        "POST", "/api/clusters",
        R"({"name":")" + name + R"(","hosts":)" + hosts_json + R"(,"rules":)" + rules_json + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    boost::json::value v = boost::json::parse(r.body);
    return std::to_string(v.at("data").at("id").to_number<std::uint64_t>());
  }

  // GET /ping answers at once.
  void ExpectPong() {
    auto r = HttpRequest("GET", "127.0.0.1", server_->config.server_port, "/ping", {}, {},
                         std::chrono::seconds(5));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, R"({"message":"pong"})");
  }

  boost::json::value Topology(const std::string& id) {
    HttpResponse r = Http("GET", "/api/cluster?cluster_id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    return boost::json::parse(r.body).at("data");
  }

  IoRunner io_{2};
  std::unique_ptr<TestServer> server_;
  std::vector<std::shared_ptr<TestAgent>> agents_;
  int clusters_ = 0;
};

// Two hosts talking to each other both ways, a listed host without an agent, sockets that
// must give no edge, a port shared by two processes, and a name longer than 20 bytes.
TEST_F(ClusterTopologyTest, JoinsHostsProcessesAndEstablishedSockets) {
  auto a = Agent(kA);
  auto b = Agent(kB);
  a->Script("process.scan",
            {AgentStep::Value(Scan({
                Proc(100, "nginx",
                     {Conn("ESTABLISHED", 50000, kB, 80), Conn("ESTABLISHED", 50001, kC, 5432),
                      Conn("LISTEN", 80, "", 0), Conn("TIME_WAIT", 50003, kB, 80),
                      Conn("ESTABLISHED", 50004, "192.168.1.9", 443),
                      Conn("established", 50005, kB, 80)}),
                Proc(101, "idle", {}),
            }))});
  b->Script("process.scan",
            {AgentStep::Value(Scan({
                Proc(200, "abcdefghijklmnopqrstuvwxyz", {Conn("ESTABLISHED", 80, kA, 50000)}),
                Proc(201, "exactly-twenty-bytes", {Conn("ESTABLISHED", 80, kA, 50002)}),
            }))});
  std::string id =
      CreateCluster(std::string("[\"") + kA + "\",\"" + kB + "\",\"" + kC + "\"]",
                    R"({"pids":[100,200],"cmd_line_rules":[{"process_name":"nginx"}]})");

  boost::json::value g = Topology(id);
  EXPECT_THAT(Sorted(g.at("combos")), UnorderedElementsAreArray({Combo(kA), Combo(kB)}));
  EXPECT_THAT(Sorted(g.at("nodes")), UnorderedElementsAreArray({
                                         Node(kA, 100, "nginx (100)"),
                                         Node(kA, 101, "idle (101)"),
                                         Node(kB, 200, "abcdefghijklmnopqrst... (200)"),
                                         Node(kB, 201, "exactly-twenty-bytes (201)"),
                                     }));
  const std::string a100 = std::string(kA) + "_100";
  const std::string b200 = std::string(kB) + "_200";
  const std::string b201 = std::string(kB) + "_201";
  EXPECT_THAT(Sorted(g.at("edges")),
              UnorderedElementsAreArray({
                  // B:80 is held by 200 and 201; the one met last owns the endpoint.
                  Edge(a100, b201),
                  // C has no agent: the edge names the bare host.
                  Edge(a100, kC),
                  Edge(b200, a100),
                  // Nothing listens on A:50002, so the edge goes to A itself.
                  Edge(b201, kA),
              }));

  // The rule reached both agents as the cluster holds it.
  for (const auto& agent : {a, b}) {
    auto received = agent->Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().method, "process.scan");
    EXPECT_EQ(received.back().params.value_or(""),
              R"({"rule":{"cmd_line_rules":[{"process_name":"nginx"}],"pids":[100,200]}})");
  }
}

TEST_F(ClusterTopologyTest, FailedHostsGiveNoCombosAndDuplicatesAreKept) {
  auto a = Agent(kA);
  auto d = Agent(kD);
  auto e = Agent(kE);
  a->Script("process.scan", {AgentStep::Value(Scan({Proc(7, "svc", {})}))});
  d->Script("process.scan", {AgentStep::Error(-32000, "scan failed: permission denied")});
  e->Script("process.scan", {AgentStep::Disconnect()});
  std::string id = CreateCluster(std::string("[\"") + kA + "\",\"" + kA + "\",\"" + kD + "\",\"" +
                                 kE + "\",\"" + kC + "\"]");

  boost::json::value g = Topology(id);
  EXPECT_THAT(Sorted(g.at("combos")), UnorderedElementsAreArray({Combo(kA), Combo(kA)}));
  EXPECT_THAT(Sorted(g.at("nodes")),
              UnorderedElementsAreArray({Node(kA, 7, "svc (7)"), Node(kA, 7, "svc (7)")}));
  EXPECT_EQ(boost::json::serialize(g.at("edges")), "[]");
  EXPECT_EQ(a->ReceivedCount("process.scan"), 2u);
  // The agent that dropped its connection has left the registry.
  EXPECT_TRUE(
      WaitUntil([&] { return Http("GET", "/api/clients").body.find(kE) == std::string::npos; }));
}

TEST_F(ClusterTopologyTest, ScanAnswersEachHostInListOrder) {
  auto a = Agent(kA);
  auto d = Agent(kD);
  auto e = Agent(kE);
  // Unknown keys are dropped, missing ones filled in, null and [] kept apart.
  a->Script("process.scan",
            {AgentStep::Result(
                 R"({"processes":[{"name":"x","pid":5,"extra":{"a":1},"connections":null},)"
                 R"({"pid":6,"connections":[{"status":"LISTEN","localaddr":{"port":22},"zz":1}]}],)"
                 R"("other":true})"),
             AgentStep::Result(R"({"processes":[]})"), AgentStep::Result("{}")});
  d->Script("process.scan", {AgentStep::Error(-32000, "scan failed")});
  e->Script("process.scan", {AgentStep::Disconnect().After(std::chrono::milliseconds(50))});
  std::string id = CreateCluster(std::string("[\"") + kA + "\",\"" + kC + "\",\"" + kD + "\",\"" +
                                 kA + "\",\"" + kE + "\",\"" + kA + "\"]");

  HttpResponse r = Http("POST", "/api/clusters/" + id + "/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::array data = boost::json::parse(r.body).at("data").as_array();
  ASSERT_EQ(data.size(), 6u) << r.body;
  const std::string process5 =
      R"({"pid":5,"name":"x","cmdline":"","cpu_percent":0,"memory_percent":0,"status":"",)"
      R"("create_time":0,"connections":null})";
  const std::string process6 =
      R"({"pid":6,"name":"","cmdline":"","cpu_percent":0,"memory_percent":0,"status":"",)"
      R"("create_time":0,"connections":[{"fd":0,"family":0,"type":0,)"
      R"("localaddr":{"ip":"","port":22},"remoteaddr":{"ip":"","port":0},"status":"LISTEN"}]})";
  EXPECT_NE(r.body.find(R"({"host":")" + std::string(kA) + R"(","processes":[)" + process5 + "," +
                        process6 + "]}"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(
      boost::json::serialize(data[1]),
      R"({"host":")" + std::string(kC) + R"(","processes":null,"error":"client not connected"})");
  EXPECT_EQ(data[2].at("processes"), nullptr);
  EXPECT_THAT(std::string(data[2].at("error").as_string()), HasSubstr("-32000"));
  EXPECT_THAT(std::string(data[2].at("error").as_string()), HasSubstr("scan failed"));
  EXPECT_EQ(boost::json::serialize(data[3]),
            R"({"host":")" + std::string(kA) + R"(","processes":[]})");
  EXPECT_EQ(
      boost::json::serialize(data[4]),
      R"({"host":")" + std::string(kE) + R"(","processes":null,"error":"connection closed"})");
  EXPECT_EQ(boost::json::serialize(data[5]),
            R"({"host":")" + std::string(kA) + R"(","processes":null})");
  // A cluster without PIDs or process entries sends an empty rule.
  EXPECT_EQ(a->Received().back().params.value_or(""), R"({"rule":{}})");
}

TEST_F(ClusterTopologyTest, ClustersWithoutHostsAndBadParameters) {
  std::string empty = CreateCluster("[]");
  std::string none = CreateCluster("null");
  for (const std::string& id : {empty, none}) {
    EXPECT_EQ(boost::json::serialize(Topology(id)), R"({"combos":[],"edges":[],"nodes":[]})");
    HttpResponse r = Http("POST", "/api/clusters/" + id + "/scan");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":null})");
  }
  // Listed hosts without any agent: 200 with three empty lists.
  std::string absent = CreateCluster(std::string("[\"") + kC + "\"]");
  EXPECT_EQ(boost::json::serialize(Topology(absent)), R"({"combos":[],"edges":[],"nodes":[]})");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/cluster", 400, R"({"error":"missing required parameter: cluster_id"})"},
      {"GET", "/api/cluster?cluster_id=", 400,
       R"({"error":"missing required parameter: cluster_id"})"},
      {"GET", "/api/cluster?cluster_id=x", 400, R"({"error":"invalid cluster_id"})"},
      {"GET", "/api/cluster?cluster_id=-1", 400, R"({"error":"invalid cluster_id"})"},
      {"GET", "/api/cluster?cluster_id=4294967296", 400, R"({"error":"invalid cluster_id"})"},
      {"GET", "/api/cluster?cluster_id=999999", 404, R"({"error":"cluster not found"})"},
      {"POST", "/api/clusters/abc/scan", 400, R"({"error":"invalid id"})"},
      {"POST", "/api/clusters/999999/scan", 404, R"({"error":"cluster not found"})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Http(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace morla::test

namespace morla::test {
namespace {

// A server whose calls on agents wait one second at most.
class CallTimeoutTest : public ClusterTopologyTest {
 protected:
  std::string ExtraConfig() const override { return "rpc:\n  callTimeout: 1\n"; }
};

// Agents that read process.scan and never answer, or answer with another id, cost their
// hosts a "call timeout" entry; the scan and the topology answer with the hosts that did
// answer, and the server serves other requests meanwhile.
TEST_F(CallTimeoutTest, SilentAgentsEndInACallTimeout) {
  auto a = Agent(kA);
  auto silent = Agent(kB);
  auto wrong = Agent(kD);
  a->Script("process.scan", {AgentStep::Value(Scan({Proc(7, "svc", {})}))});
  silent->Script("process.scan", {AgentStep::Hang()});
  wrong->Script("process.scan",
                {AgentStep::Raw(rpc::EncodeFrame(R"({"id":123456,"result":{"processes":[]}})"))});
  std::string id = CreateCluster(std::string("[\"") + kA + "\",\"" + kB + "\",\"" + kD + "\"]");

  auto scan = std::async(std::launch::async, [&] {
    return HttpRequest("POST", "127.0.0.1", server_->config.server_port,
                       "/api/clusters/" + id + "/scan", {}, {}, std::chrono::seconds(60));
  });
  ASSERT_TRUE(WaitUntil([&] { return silent->ReceivedCount("process.scan") == 1; }));
  ExpectPong();
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = scan.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.status, 200) << r.value.body;
  const std::string svc =
      R"({"pid":7,"name":"svc","cmdline":"/usr/bin/svc","cpu_percent":0,"memory_percent":0,)"
      R"("status":"S","create_time":0,"connections":[]})";
  EXPECT_EQ(r.value.body, R"({"data":[{"host":")" + std::string(kA) + R"(","processes":[)" + svc +
                              R"(]},{"host":")" + kB +
                              R"(","processes":null,"error":"call timeout"},{"host":")" + kD +
                              R"(","processes":null,"error":"call timeout"}]})");

  // The hosts are scanned at once for the topology: the answer comes after one timeout.
  boost::json::value g = Topology(id);
  EXPECT_EQ(boost::json::serialize(g.at("combos")), "[" + Combo(kA) + "]");
  EXPECT_EQ(boost::json::serialize(g.at("nodes")), "[" + Node(kA, 7, "svc (7)") + "]");
  EXPECT_EQ(boost::json::serialize(g.at("edges")), "[]");

  // The answer with the wrong id was dropped as answering nothing; the agents stay.
  EXPECT_TRUE(server_->process->WaitForOutput(
      "ignoring response 123456 from", std::chrono::seconds(10), ServerProcess::Stream::kStderr));
  std::string clients = Http("GET", "/api/clients").body;
  for (const char* host : {kA, kB, kD}) EXPECT_THAT(clients, HasSubstr(host));
  ExpectPong();
}

// A client that goes away while its scan or topology waits for an agent: the request's
// calls are abandoned at once, so the agent's answer, when it comes, matches nothing.
TEST_F(ClusterTopologyTest, ClientLeavingAbandonsTheCalls) {
  auto slow = Agent(kA);
  const auto delay = std::chrono::milliseconds(3000);
  slow->Script("process.scan", {AgentStep::Value(Scan({Proc(7, "svc", {})})).After(delay)});
  std::string id = CreateCluster(std::string("[\"") + kA + "\"]");
  struct Case {
    std::string method, target;
  };
  const Case cases[] = {
      {"POST", "/api/clusters/" + id + "/scan"},
      {"GET", "/api/cluster?cluster_id=" + id},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::size_t ignored_before = Count(server_->process->Stderr(), "ignoring response");
    RawPeer client;
    ASSERT_FALSE(client.Connect("127.0.0.1", "127.0.0.1", server_->config.server_port));
    ASSERT_FALSE(client.Write(c.method + " " + c.target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    ++calls;
    ASSERT_TRUE(WaitUntil([&] { return slow->ReceivedCount("process.scan") == calls; }));
    client.Close();
    ExpectPong();
    // Within the agent's delay the call has left its connection: the late answer is
    // ignored instead of completing it.
    EXPECT_TRUE(WaitUntil(
        [&] { return Count(server_->process->Stderr(), "ignoring response") > ignored_before; },
        std::chrono::seconds(15)));
  }
  ExpectPong();
  // The agent is still served.
  slow->Script("process.scan", {AgentStep::Value(Scan({}))});
  HttpResponse r = Http("POST", "/api/clusters/" + id + "/scan");
  EXPECT_EQ(r.body, R"({"data":[{"host":")" + std::string(kA) + R"(","processes":[]}]})");
}

}  // namespace
}  // namespace morla::test
