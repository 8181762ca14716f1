// The whole path on loopback: morla-server with its database, the real
// morla-agent connected to it, and two processes of this test joined by one
// TCP connection. A cluster of the host 127.0.0.1 whose rule selects the two
// processes shows both of them and the edges between them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cli/agent/agent_process.h"
#include "tests/support/support.h"

namespace morla::agent {
namespace {

using ::testing::UnorderedElementsAreArray;

// Two child processes that share one established loopback connection: the
// first accepts it, the second dials it. Each tells the parent through a pipe
// once its end is in place, then waits to be killed.
class ConnectedPair {
 public:
  ConnectedPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    int accepted = -1, dialled = -1;
    accepting_ = Spawn(listener, addr, true, &accepted);
    dialling_ = Spawn(listener, addr, false, &dialled);
    ::close(listener);
    // The accepting child reports only once the dialling one has connected.
    if (accepting_ > 0 && dialling_ > 0) {
      ready_ = WaitReady(accepted) && WaitReady(dialled);
    } else {
      for (int fd : {accepted, dialled}) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  ~ConnectedPair() {
    for (pid_t pid : {accepting_, dialling_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  bool Ready() const { return ready_; }
  pid_t Accepting() const { return accepting_; }
  pid_t Dialling() const { return dialling_; }

 private:
  // Starts a child; `*ready` is the read end of the pipe it writes one byte to
  // once its end of the connection exists.
  static pid_t Spawn(int listener, sockaddr_in addr, bool accept, int* ready) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls in the child.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int s = -1;
      if (accept) {
        s = ::accept(listener, nullptr, nullptr);
      } else {
        s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s = -1;
      }
      if (s < 0) ::_exit(1);
      ::close(listener);
      char one = 1;
      if (::write(fds[1], &one, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return -1;
    }
    *ready = fds[0];
    return pid;
  }

  // False when the child ended (closing the pipe) before it was ready.
  static bool WaitReady(int fd) {
    char byte = 0;
    bool ok = ::read(fd, &byte, 1) == 1;
    ::close(fd);
    return ok;
  }

  pid_t accepting_ = -1;
  pid_t dialling_ = -1;
  bool ready_ = false;
};

std::vector<std::string> Sorted(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(boost::json::serialize(v));
  std::sort(out.begin(), out.end());
  return out;
}

std::string Edge(const std::string& from, const std::string& to) {
  return R"({"source":")" + from + R"(","target":")" + to + R"("})";
}

TEST(AgentTopology, ShowsTwoLocalProcessesAndTheConnectionBetweenThem) {
  auto created = test::TestServer::Create();
  ASSERT_FALSE(created.err) << created.err.Text();
  auto& server = *created.value;
  server.config.log_level = "info";
  Error started = server.StartServing();
  ASSERT_FALSE(started) << started.Text();
  const int http_port = server.config.server_port;

  AgentProcess agent({MORLA_AGENT_BINARY, "--host", "127.0.0.1", "--port",
                      std::to_string(server.config.rpc_port), "--reconnect-min", "50ms",
                      "--reconnect-max", "500ms"});
  ASSERT_GT(agent.Pid(), 0);
  ASSERT_TRUE(PollUntil(
      [&] {
        auto r = test::HttpGet(http_port, "/api/clients");
        return !r.err && r.value.body.find("\"127.0.0.1\"") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << agent.Log() << server.process->Stdout();

  ConnectedPair pair;
  ASSERT_TRUE(pair.Ready());
  const std::string a = std::to_string(pair.Accepting());
  const std::string d = std::to_string(pair.Dialling());

  auto created_cluster = test::HttpRequest(
      "POST", "127.0.0.1", http_port, "/api/clusters",
      R"({"name":"local","hosts":["127.0.0.1"],"rules":{"pids":[)" + a + "," + d + "]}}",
      {{"Content-Type", "application/json"}});
  ASSERT_FALSE(created_cluster.err) << created_cluster.err.Text();
  ASSERT_EQ(created_cluster.value.status, 200) << created_cluster.value.body;
  auto id = boost::json::parse(created_cluster.value.body).at("data").at("id");

  auto topo = test::HttpGet(http_port, "/api/cluster?cluster_id=" + boost::json::serialize(id));
  ASSERT_FALSE(topo.err) << topo.err.Text();
  ASSERT_EQ(topo.value.status, 200) << topo.value.body;
  boost::json::value g = boost::json::parse(topo.value.body).at("data");

  EXPECT_EQ(boost::json::serialize(g.at("combos")), R"([{"id":"127.0.0.1","label":"127.0.0.1"}])");
  std::vector<std::string> node_ids;
  for (const auto& n : g.at("nodes").as_array()) {
    EXPECT_EQ(n.at("comboId"), "127.0.0.1");
    std::string id_text(n.at("id").as_string());
    std::string label(n.at("label").as_string());
    std::string pid = id_text.substr(id_text.find('_') + 1);
    EXPECT_TRUE(label.ends_with(" (" + pid + ")")) << label;
    node_ids.push_back(id_text);
  }
  EXPECT_THAT(node_ids, UnorderedElementsAreArray({"127.0.0.1_" + a, "127.0.0.1_" + d}))
      << topo.value.body;
  // One connection, seen from both of its ends.
  EXPECT_THAT(Sorted(g.at("edges")), UnorderedElementsAreArray({
                                         Edge("127.0.0.1_" + a, "127.0.0.1_" + d),
                                         Edge("127.0.0.1_" + d, "127.0.0.1_" + a),
                                     }))
      << topo.value.body;
}

}  // namespace
}  // namespace morla::agent
