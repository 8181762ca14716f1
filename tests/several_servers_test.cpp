// Three real morla-server processes sharing one database as one cluster: scripted agents
// spread over them from distinct loopback addresses, and a real morla-agent that fails
// over when its server is killed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "pkg/protocol/scan.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

// Each fixture test puts three server processes on the first one's database and registers agents
// through their RPC ports. It then compares what the servers answer over HTTP, and where needed
// what the agent_directory table holds. The scan data is a pure function of the agent's index, so
// expected answers are computed again instead of stored. The index also fixes an agent's address,
// its server and the instance id, and the failover test relies on this to know which hosts a
// killed server takes with it. A last test, outside the fixture, starts one server without cluster
// settings and checks that no directory table appears.
extern char** environ;

namespace morla::test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Raising this needs care: the tests index results up to 2 directly, and the failover test reads a
// server's index from the last digit of its instance id, which works only below ten servers.
constexpr int kServers = 3;
// Goes into every server's configuration and also into the failover test's time limits: 3 + 10 =
// 13 seconds for recovery and 3 + 5 = 8 seconds for the dead server's leases to end. Renewal every
// second leaves room for a late one.
constexpr int kLeaseSeconds = 3;
const std::string kSecret = "cluster-test-secret";

// Goes up two levels from the server binary and down into agent: a server at b/server/morla-server
// gives b/agent/morla-agent. The tests thus depend on the build tree's layout.
std::string AgentBinary() {
  return (std::filesystem::path(ServerBinary()).parent_path().parent_path() / "agent" /
          "morla-agent")
      .string();
}

// The host of fake agent i (0-based): 127.0.1.(i+1).
std::string FakeHost(int i) { return "127.0.1." + std::to_string(i + 1); }

// Must stay deterministic: the fake agent sends this value, and the estate test calls the function
// again to compute the expected JSON. Agent 2, for example, reports PID 102, name svc2 and a
// listener on port 8002.
protocol::ScanResponse ScanOf(int i) {
  protocol::ProcessInfo p;
  p.PID = 100 + i;
  p.Name = "svc" + std::to_string(i);
  p.Cmdline = "/usr/bin/svc" + std::to_string(i) + " --port 80" + std::to_string(i);
  // Sums with thirds and sevenths have no exact binary form, so a loss of precision on the way
  // through a second server would show up in the compared text.
  p.CPUPercent = 0.1 * (i + 1) + 1.0 / 3.0;
  p.MemoryPercent = 1.5f + static_cast<float>(i) / 7.0f;
  p.Status = "S";
  p.CreateTime = 1700000000000 + i;
  protocol::ConnectionInfo listen;
  listen.FD = 3;
  listen.Family = 2;
  listen.Type = 1;
  listen.Laddr = {"0.0.0.0", static_cast<std::uint32_t>(8000 + i)};
  listen.Raddr = {"0.0.0.0", 0};
  listen.Status = "LISTEN";
  protocol::ConnectionInfo out = listen;
  out.FD = 4;
  out.Laddr = {FakeHost(i), static_cast<std::uint32_t>(40000 + i)};
  // Each host talks to the next one's listener: the topology has edges across servers.
  const int next = (i + 1) % 6;
  out.Raddr = {FakeHost(next), static_cast<std::uint32_t>(8000 + next)};
  out.Status = "ESTABLISHED";
  p.Connections = std::vector<protocol::ConnectionInfo>{listen, out};
  protocol::ScanResponse r;
  r.Processes = std::vector<protocol::ProcessInfo>{p};
  return r;
}

// A morla-agent process, killed when the object goes.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> all = {AgentBinary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of the vector above, so that vector must not change until
    // the spawn call has returned.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 is already the log when 2 is
    // made a copy of it, so both streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // On failure posix_spawn returns an error number and leaves the pid unspecified, hence the
    // reset to -1 that Started and the destructor test for.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() {
    // Without this guard a failed start would call kill with -1, which signals every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Serialises each element of a JSON array, sorted.
std::vector<std::string> Sorted(const boost::json::value& array) {
  std::vector<std::string> out;
  // A null list, or anything else that is no array, counts as empty.
  if (!array.is_array()) return out;
  for (const auto& v : array.as_array()) out.push_back(boost::json::serialize(v));
  std::sort(out.begin(), out.end());
  return out;
}

// The topology with each list sorted: its order is that of the scans' completion.
std::string NormalTopology(const std::string& body) {
  // Parsing and the lookup of data throw on a body of another shape, so callers check for status
  // 200 first.
  boost::json::value data = boost::json::parse(body).at("data");
  std::string out;
  for (const char* key : {"combos", "edges", "nodes"}) {
    out += key;
    out += ":";
    for (const std::string& s : Sorted(data.at(key))) out += s + ";";
    out += "\n";
  }
  return out;
}

class SeveralServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kServers; ++i) {
      // Only server 0 creates a database; the others get its settings below, before any process
      // starts.
      auto s = TestServer::Create(/*with_database=*/i == 0);
      ASSERT_FALSE(s.err) << s.err.Text();
      servers_.push_back(std::move(s.value));
    }
    const MySQLEnv shared = servers_[0]->database->Env();
    for (int i = 0; i < kServers; ++i) {
      TestServer& s = *servers_[i];
      s.config.mysql = shared;
      s.config.log_level = "info";
      internal_ports_.push_back(FreePort());
      // The text is YAML, so the two-space indentation matters and the secret must be a plain
      // scalar that needs no quotes. The instance ids are s0, s1 and s2, which the failover test
      // turns back into indexes.
      s.config.extra = "cluster:\n  advertise: 127.0.0.1:" + std::to_string(internal_ports_[i]) +
                       "\n  instanceId: s" + std::to_string(i) + "\n  secret: " + kSecret +
                       "\n  leaseSeconds: " + std::to_string(kLeaseSeconds) +
                       "\n  renewSeconds: 1\n";
      Error err = s.StartServing();
      ASSERT_FALSE(err) << err.Text();
      // Each server's internal port must accept connections before the next server starts, so all
      // three can be reached when a test body begins.
      ASSERT_TRUE(WaitForPort(internal_ports_[i])) << s.process->Stdout();
    }
  }

  HttpResponse Http(int server, std::string_view method, std::string_view target,
                    std::string_view body = {}) {
    auto r = HttpRequest(method, "127.0.0.1", servers_[server]->config.server_port, target, body,
                         {{"Content-Type", "application/json"}}, std::chrono::seconds(60));
    // An ASSERT cannot be used in a function that returns a value, so a transport failure is
    // recorded here and the caller goes on with whatever response there is.
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // Reads the first column of the first row straight from the database, not through a server, so
  // it still works after server 0 has been killed. A failed query, no rows and NULL all give an
  // empty string.
  std::string Scalar(const std::string& sql) {
    auto rows = servers_[0]->database->Query(sql);
    EXPECT_FALSE(rows.err) << rows.err.Text();
    if (rows.err || rows.value.empty() || rows.value[0].empty() || !rows.value[0][0]) return "";
    return *rows.value[0][0];
  }

  // Fake agents 0..5, agent i on server i % 3; waits until the directory holds them all.
  void ConnectFakeAgents() {
    for (int i = 0; i < 6; ++i) {
      asio::ip::tcp::endpoint server(
          asio::ip::make_address("127.0.0.1"),
          static_cast<unsigned short>(servers_[i % kServers]->config.rpc_port));
      TestAgent::Scripts scripts;
      scripts["process.scan"] = {AgentStep::Value(ScanOf(i))};
      auto agent = io_.Run(TestAgent::Dial(FakeHost(i), server, scripts));
      ASSERT_FALSE(agent.err) << agent.err.Text();
      fakes_.push_back(agent.value);
    }
    // A finished dial does not mean that the row is already written, and a scan before that could
    // miss a host. The pattern leaves out a real agent, which registers as 127.0.0.1.
    ASSERT_TRUE(WaitUntil([&] {
      return Scalar("SELECT COUNT(*) FROM agent_directory WHERE host LIKE '127.0.1.%'") == "6";
    })) << "the directory never held the six agents";
  }

  // Always asks server 0, so it has to be called before any server is killed. The rule on svc
  // matches the start of the names that the fake agents report.
  std::string CreateCluster(const std::string& hosts_json) {
    HttpResponse r = Http(0, "POST", "/api/clusters",
                          R"({"name":"estate","hosts":)" + hosts_json +
                              R"(,"rules":{"cmd_line_rules":[{"process_name":"svc"}]}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::to_string(
        boost::json::parse(r.body).at("data").at("id").to_number<std::uint64_t>());
  }

  // Hosts are not escaped, so they must be plain addresses. Two hosts a and b give ["a","b"], and
  // no hosts give [].
  std::string HostsJson(const std::vector<std::string>& hosts) {
    std::string out = "[";
    for (std::size_t i = 0; i < hosts.size(); ++i) out += (i ? ",\"" : "\"") + hosts[i] + "\"";
    return out + "]";
  }

  std::vector<std::unique_ptr<TestServer>> servers_;
  std::vector<int> internal_ports_;
  // Members are destroyed in reverse order: the references to the fake agents go first, then this
  // runner, then the servers.
  IoRunner io_{2};
  std::vector<std::shared_ptr<TestAgent>> fakes_;
};

TEST_F(SeveralServersTest, EveryServerAnswersForTheWholeEstate) {
  ConnectFakeAgents();
  std::vector<std::string> hosts;
  for (int i = 0; i < 6; ++i) hosts.push_back(FakeHost(i));
  hosts.push_back("127.0.9.9");  // no agent anywhere
  const std::string id = CreateCluster(HostsJson(hosts));

  std::vector<std::string> scans;
  std::vector<std::string> topologies;
  std::vector<std::vector<std::string>> lists;
  // The scan bodies are kept as raw text because their order must follow the cluster's host list
  // on every server. Topologies and client lists are sorted first, since their order may differ.
  for (int s = 0; s < kServers; ++s) {
    HttpResponse scan = Http(s, "POST", "/api/clusters/" + id + "/scan");
    ASSERT_EQ(scan.status, 200) << scan.body;
    scans.push_back(scan.body);
    HttpResponse topo = Http(s, "GET", "/api/cluster?cluster_id=" + id);
    ASSERT_EQ(topo.status, 200) << topo.body;
    topologies.push_back(NormalTopology(topo.body));
    HttpResponse clients = Http(s, "GET", "/api/clients");
    ASSERT_EQ(clients.status, 200);
    lists.push_back(Sorted(boost::json::parse(clients.body).at("data")));
  }
  // Every host's own answer, whichever server holds it, and the missing one as today.
  boost::json::value data = boost::json::parse(scans[0]).at("data");
  ASSERT_EQ(data.as_array().size(), 7u);
  for (int i = 0; i < 6; ++i) {
    const boost::json::value& entry = data.as_array()[i];
    EXPECT_EQ(entry.at("host").as_string(), FakeHost(i));
    protocol::ScanResponse want = ScanOf(i);
    // The expected value is encoded, parsed and serialised again so that both sides pass through
    // the same number formatting.
    EXPECT_EQ(boost::json::serialize(entry.at("processes")),
              boost::json::serialize(boost::json::parse(json::Encode(*want.Processes))))
        << "host " << i;
    EXPECT_FALSE(entry.as_object().contains("error"));
  }
  EXPECT_EQ(boost::json::serialize(data.as_array()[6]),
            R"({"host":"127.0.9.9","processes":null,"error":"client not connected"})");
  EXPECT_EQ(scans[1], scans[0]);
  EXPECT_EQ(scans[2], scans[0]);
  EXPECT_EQ(topologies[1], topologies[0]);
  EXPECT_EQ(topologies[2], topologies[0]);
  for (int i = 0; i < 6; ++i)
    EXPECT_THAT(topologies[0], HasSubstr(FakeHost(i) + "_" + std::to_string(100 + i)));
  // Six combos (the host without an agent has none) and one edge per host.
  EXPECT_EQ(Sorted(boost::json::parse(Http(0, "GET", "/api/cluster?cluster_id=" + id).body)
                       .at("data")
                       .at("edges"))
                .size(),
            6u);
  // Six and not seven: the host without an agent is part of the cluster but not a connected
  // client.
  ASSERT_EQ(lists[0].size(), 6u);
  EXPECT_EQ(lists[1], lists[0]);
  EXPECT_EQ(lists[2], lists[0]);
}

TEST_F(SeveralServersTest, InternalEndpointWantsTheSecret) {
  const int port = internal_ports_[0];
  auto none = HttpRequest("POST", "127.0.0.1", port, "/internal/scan", R"({"hosts":[]})");
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.value.status, 401);
  // The wrong value begins with the whole right one, so a check that compares only a prefix would
  // let it through.
  auto wrong = HttpRequest("GET", "127.0.0.1", port, "/internal/agents", {},
                           {{"X-Morla-Cluster-Secret", kSecret + "x"}});
  ASSERT_FALSE(wrong.err);
  EXPECT_EQ(wrong.value.status, 401);
  auto right = HttpRequest("GET", "127.0.0.1", port, "/internal/agents", {},
                           {{"X-Morla-Cluster-Secret", kSecret}});
  ASSERT_FALSE(right.err);
  EXPECT_EQ(right.value.status, 200);
  // No agent connects in this test, so the list is null.
  EXPECT_EQ(right.value.body, R"({"hosts":null})");
  // The refused value contains the secret too, so logging either header would fail here.
  EXPECT_THAT(servers_[0]->process->Stdout() + servers_[0]->process->Stderr(),
              ::testing::Not(HasSubstr(kSecret)));
}

TEST_F(SeveralServersTest, AgentsOfAKilledServerComeBackThroughTheOthers) {
  ConnectFakeAgents();
  // A real agent that knows the three servers.
  std::string list;
  for (int s = 0; s < kServers; ++s) {
    list +=
        (s ? "," : "") + std::string("127.0.0.1:") + std::to_string(servers_[s]->config.rpc_port);
  }
  // The short reconnect delays keep the agent's own waiting well below the time limits further
  // down.
  AgentProcess agent({"--host", list, "--reconnect-min", "200ms", "--reconnect-max", "500ms",
                      "--heartbeat-interval", "1s"},
                     servers_[0]->dir.Path() / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitUntil([&] {
    return !Scalar("SELECT instance_id FROM agent_directory WHERE host = '127.0.0.1'").empty();
  })) << "the real agent never registered";
  const std::string holder =
      Scalar("SELECT instance_id FROM agent_directory WHERE host = '127.0.0.1'");
  // Instance s2 gives dead = 2, survivor = 0 and other = 1, so the three indexes are always
  // distinct.
  const int dead = holder.back() - '0';
  const int survivor = (dead + 1) % kServers;
  // Fake agents 0 to 2 sit on servers 0 to 2, so exactly one of these three hosts loses its server
  // whichever one is killed.
  const std::string id =
      CreateCluster(HostsJson({"127.0.0.1", FakeHost(0), FakeHost(1), FakeHost(2), "127.0.9.8"}));
  HttpResponse before = Http(survivor, "POST", "/api/clusters/" + id + "/scan");
  EXPECT_THAT(before.body, HasSubstr(R"({"host":"127.0.0.1","processes":[)"));

  // A row with an ended lease that points at a listener of this test: never dialled.
  asio::io_context ctx;
  asio::ip::tcp::acceptor trap(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // The listener takes connections into its backlog without an accept call, so one look at the end
  // of the test is enough. Non-blocking mode makes that accept return an error at once when nobody
  // has dialled.
  trap.non_blocking(true);
  const std::string trap_address = "127.0.0.1:" + std::to_string(trap.local_endpoint().port());
  // The values are matched by position, so the statement depends on the column order of
  // agent_directory.
  ASSERT_FALSE(
      servers_[0]->database->Exec("INSERT INTO agent_directory VALUES ('127.0.9.8', 'ghost', '" +
                                  trap_address + "', NOW(6), NOW(6), NOW(6) - INTERVAL 1 SECOND)"));

  const auto killed_at = std::chrono::steady_clock::now();
  // SIGKILL cannot be caught, so the server has no chance to clear its rows, and the others must
  // cope with leases that are still running.
  ASSERT_TRUE(servers_[dead]->process->Signal(SIGKILL));
  servers_[dead]->process->Wait();

  // Within the lease and the agent's reconnect delay, a survivor's topology is whole
  // again: the real agent has reconnected to another server.
  bool whole = false;
  std::string last;
  // The loop may run for 20 seconds, longer than the 13 allowed below, so a slow recovery is
  // reported as too slow and not as missing.
  while (!whole && std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(20)) {
    HttpResponse topo = Http(survivor, "GET", "/api/cluster?cluster_id=" + id);
    last = topo.body;
    // Looks for the combo of the real agent's host, which a host without a connected agent does
    // not get.
    whole = topo.status == 200 &&
            topo.body.find(R"({"id":"127.0.0.1","label":"127.0.0.1"})") != std::string::npos;
    if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(whole) << last;
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(kLeaseSeconds + 10));
  EXPECT_NE(Scalar("SELECT instance_id FROM agent_directory WHERE host = '127.0.0.1'"), holder);

  // The fake agent of the dead server is gone: not connected, like the ghost row's host,
  // and the same through both survivors.
  const int other = (dead + 2) % kServers;
  HttpResponse a = Http(survivor, "POST", "/api/clusters/" + id + "/scan");
  HttpResponse b = Http(other, "POST", "/api/clusters/" + id + "/scan");
  EXPECT_EQ(a.body, b.body);
  EXPECT_THAT(a.body, HasSubstr(R"({"host":")" + FakeHost(dead) +
                                R"(","processes":null,"error":"client not connected"})"));
  EXPECT_THAT(a.body,
              HasSubstr(R"({"host":"127.0.9.8","processes":null,"error":"client not connected"})"));
  EXPECT_THAT(a.body, HasSubstr(R"({"host":"127.0.0.1","processes":[)"));
  boost::system::error_code ec;
  asio::ip::tcp::socket caught(ctx);
  // An error is the good outcome here: it means that no connection was waiting.
  trap.accept(caught, ec);
  EXPECT_TRUE(ec) << "a row with an ended lease was dialled";

  // The dead server's rows expire; the survivors sweep them.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Scalar("SELECT COUNT(*) FROM agent_directory WHERE instance_id = 's" +
                      std::to_string(dead) + "' AND lease_expiry > NOW(6)") == "0";
      },
      std::chrono::seconds(kLeaseSeconds + 5)));
}

// Covers the default setup: an agent still shows up in the client list, but there is no directory
// table and no cluster line in the output.
TEST(SingleServerTest, WithoutClusterSettingsNothingChanges) {
  auto s = TestServer::Create();
  ASSERT_FALSE(s.err) << s.err.Text();
  ASSERT_FALSE(s.value->StartServing());
  IoRunner io{1};
  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(s.value->config.rpc_port));
  auto agent = io.Run(TestAgent::Dial("127.0.1.50", server));
  ASSERT_FALSE(agent.err) << agent.err.Text();
  // Registration finishes some time after the dial, so the list is polled until it holds exactly
  // this agent.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = HttpGet(s.value->config.server_port, "/api/clients");
    return !r.err && r.value.body == R"({"data":["127.0.1.50"]})";
  }));
  auto tables = s.value->database->Query("SHOW TABLES LIKE 'agent_directory'");
  ASSERT_FALSE(tables.err) << tables.err.Text();
  EXPECT_TRUE(tables.value.empty());
  EXPECT_THAT(s.value->process->Stdout(), ::testing::Not(HasSubstr("cluster: instance")));
}

}  // namespace
}  // namespace morla::test
