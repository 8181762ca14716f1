// The monitoring face of the real morla-server binary: the metrics page and the
// readiness answer, with the database reached through a link the test can cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include "pkg/metrics/exposition_check.h"
#include "pkg/protocol/scan.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

// A TCP relay on a loopback port to the test database; Cut closes it and every
// connection through it, as a network failure between server and database would.
class CuttableLink {
 public:
  // The address given is that of the database; the relay's own port is left at 0 for the system to
  // choose. getsockname then writes the chosen port into addr, from which local_port_ is read.
  CuttableLink(std::string host, int port) : host_(std::move(host)), port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The && chain stops at the first call that fails, and the accept thread is started only if
    // all three worked.
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 64) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    local_port_ = ntohs(addr.sin_port);
    if (ok_) accepter_ = std::thread([this] { Accept(); });
  }
  // Cut wakes the accept loop and the pumps. The accept thread is joined before the lock is taken,
  // since it needs mu_ to register a connection, and afterwards pumps_ can no longer grow.
  ~CuttableLink() {
    Cut();
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
  }
  bool Ok() const { return ok_; }
  int Port() const { return local_port_; }

  void Cut() {
    // Set before the shutdown, so that the accept loop, once woken, finds it true and ends.
    cut_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    std::lock_guard lock(mu_);
    // Shut down and not closed: the pumps still hold these numbers, and the shutdown makes their
    // poll return and their read report the end.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  // Runs on accepter_. Each accepted client gets its own connection to the database and its own
  // pump thread, and the listener is closed here when the loop ends.
  void Accept() {
    while (!cut_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) break;
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.empty() ? "127.0.0.1" : host_.c_str(), &addr.sin_addr);
      // When the database cannot be reached, or the link was cut during the connect, the client
      // just sees its connection closed.
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || cut_) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      // Both ends are registered under one lock, so Cut never sees a client without its upstream.
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      pumps_.emplace_back([client, upstream] { Pump(client, upstream); });
    }
    ::close(listener_);
  }

  // Copies bytes both ways between the two sockets until either side ends or fails, then shuts
  // down both. It takes no lock and touches no member.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    // No timeout: an idle database connection may rest here for as long as the test runs, and only
    // traffic or a shutdown wakes it.
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Tests for any event and not only POLLIN, so that a hang-up or an error also leads to the
        // read, which then reports it.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // 1 - i is the other side: what is read from a (i = 0) goes to b, and the reverse. A short
        // write counts as a failure, because the rest of the bytes would be lost.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::string host_;
  int port_;
  int listener_ = -1;
  int local_port_ = 0;
  bool ok_ = false;
  // Atomic because the test's thread sets it while the accept thread reads it.
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  // Guards fds_ and pumps_, which the accept thread fills while Cut and the destructor walk them.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// A workflow service on a loopback port: answers every request on a connection,
// which it keeps open, with "ok".
class WorkflowService {
 public:
  WorkflowService()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  // The acceptor is shut down first, so that Serve finds no further connection after the current
  // one. The join stands outside the locked block because Serve takes mu_ when a connection ends
  // and would otherwise deadlock with it.
  ~WorkflowService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  // One connection at a time is enough for the test.
  void Serve() {
    for (;;) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      {
        // Registered so that the destructor can end a read on a connection that the server keeps
        // open.
        std::lock_guard lock(mu_);
        fds_.push_back(s.native_handle());
      }
      boost::beast::flat_buffer buf;
      for (;;) {
        boost::beast::http::request<boost::beast::http::string_body> req;
        boost::beast::http::read(s, buf, req, ec);
        // The client closing the connection also ends up here; the loop then goes back to accept
        // the next one.
        if (ec) break;
        // 40 bytes in all: 17 for the status line, 19 for the length field, 2 for the blank line
        // and 2 for the body. The received-bytes check in the metrics test relies on this.
        constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        boost::asio::write(s, boost::asio::buffer(kAnswer), ec);
        if (ec) break;
      }
      // The number is removed before the socket is closed at the end of this turn, so the
      // destructor cannot shut down a descriptor that has since been reused. The lock, declared
      // later, is released before that close.
      std::lock_guard lock(mu_);
      std::erase(fds_, s.native_handle());
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> fds_;
};

// The value of one sample line ("name{labels} value") of a metrics page; -1 when absent.
double Sample(const std::string& page, const std::string& series) {
  // The newline ties the match to the start of a line, and the space ends the series name, so a
  // longer name with the same beginning does not match.
  const std::string key = "\n" + series + " ";
  // A newline is put before the page so that its first line can match too. Positions found are
  // therefore one higher than in page, hence the - 1 below: for page "a 5" and series "a", at is
  // 0, the key has 3 characters and the value is read from index 2.
  const auto at = ("\n" + page).find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + key.size() - 1, nullptr);
}

TEST(MetricsEndToEnd, PageIsValidAndMovesWithTheRequests) {
  auto s = TestServer::Create();
  ASSERT_FALSE(s.err) << s.err.Text();
  Error started = s.value->StartServing();
  ASSERT_FALSE(started) << started.Text();
  const int port = s.value->config.server_port;

  auto first = HttpGet(port, "/metrics");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value.status, 200);
  EXPECT_EQ(first.value.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics::CheckExposition(first.value.body), "") << first.value.body;
  const std::string ping = R"(morla_http_requests_total{route="/ping",method="GET",code="2xx"})";
  // A series that has not been counted yet may be absent, which Sample reports as -1; that has to
  // count as 0 for the sum below.
  const double before = std::max(0.0, Sample(first.value.body, ping));

  for (int i = 0; i < 3; ++i) ASSERT_FALSE(HttpGet(port, "/ping").err);
  ASSERT_FALSE(HttpGet(port, "/api/no-such-route").err);
  ASSERT_FALSE(HttpGet(port, "/api/clusters/9999999").err);

  auto second = HttpGet(port, "/metrics");
  ASSERT_FALSE(second.err) << second.err.Text();
  const std::string& page = second.value.body;
  EXPECT_EQ(metrics::CheckExposition(page), "") << page;
  // Exact, because the only pings between the two pages are the three sent above.
  EXPECT_EQ(Sample(page, ping), before + 3) << page;
  EXPECT_GE(Sample(page, R"(morla_http_requests_total{route="unmatched",method="GET",code="4xx"})"),
            1)
      << page;
  // By the route's pattern, never the raw path.
  EXPECT_EQ(page.find("/api/clusters/9999999"), std::string::npos);
  EXPECT_GE(
      Sample(page,
             R"(morla_http_requests_total{route="/api/clusters/:id",method="GET",code="4xx"})"),
      1);
  EXPECT_GE(Sample(page, R"(morla_http_request_duration_seconds_count{route="/ping"})"), 3);
  EXPECT_EQ(Sample(page, "morla_agents_connected"), 0);
  EXPECT_GE(Sample(page, "morla_db_connections_open"), 1);
  // The request for the page itself comes over an open connection, so at least one must be
  // counted.
  EXPECT_GE(Sample(page, "morla_http_connections_open"), 1);
  EXPECT_GT(Sample(page, "process_resident_memory_bytes"), 1e6);
  EXPECT_NE(page.find("morla_build_info{version=\""), std::string::npos);

  ASSERT_TRUE(s.value->process->Signal(SIGTERM));
  EXPECT_EQ(s.value->process->Wait(), 0);
}

// An agent, a scan and a topology build, a statement that fails and proxied
// requests each move their metrics.
TEST(MetricsEndToEnd, EventsOfTheComponentsMoveTheirMetrics) {
  // Declared before the server, so it is destroyed after it and is there for the server's whole
  // life.
  WorkflowService service;
  auto s = TestServer::Create();
  ASSERT_FALSE(s.err) << s.err.Text();
  s.value->config.agent_port = service.Port();
  Error started = s.value->StartServing();
  ASSERT_FALSE(started) << started.Text();
  const int port = s.value->config.server_port;
  // Every call is a request of its own and checks the format of the whole page, also when it is
  // only polled for one value.
  auto page = [port] {
    auto r = HttpGet(port, "/metrics");
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(metrics::CheckExposition(r.value.body), "") << r.value.body;
    return r.value.body;
  };
  const std::string scan_ok = R"(morla_agent_calls_total{method="process.scan",outcome="ok"})";
  const std::string before = page();
  EXPECT_EQ(Sample(before, "morla_agent_connections_opened_total"), 0) << before;
  EXPECT_EQ(Sample(before, scan_ok), 0) << before;
  EXPECT_EQ(Sample(before, "morla_scan_hosts_asked_total"), 0) << before;
  EXPECT_EQ(Sample(before, "morla_proxy_requests_total"), 0) << before;
  EXPECT_EQ(Sample(before, "morla_diagnosis_watcher_errors_total"), 0) << before;
  // The start alone has already run statements against the database, so this and the failure count
  // are compared with their earlier values and not with fixed numbers.
  EXPECT_GE(Sample(before, "morla_db_statement_duration_seconds_count"), 1) << before;
  const double failures_before = Sample(before, "morla_db_statement_failures_total");

  // One agent, scanned twice: by the scan and by the topology build. The second
  // host of the cluster has no agent.
  IoRunner io(2);
  boost::asio::ip::tcp::endpoint rpc(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(s.value->config.rpc_port));
  auto agent = io.Run(TestAgent::Dial("127.0.0.2", rpc));
  ASSERT_FALSE(agent.err) << agent.err.Text();
  protocol::ScanResponse scan;
  // Makes the list present but empty, a valid answer from a host on which nothing was found.
  scan.Processes.emplace();
  // Two scripted answers, one for the scan and one for the topology build, each of which asks the
  // agent once.
  agent.value->Script("process.scan", {AgentStep::Value(scan), AgentStep::Value(scan)});
  // The scan must not start before the server knows the agent, or the first host would fail as
  // well and the failed count would be 2.
  ASSERT_TRUE(WaitUntil([&] { return Sample(page(), "morla_agents_connected") == 1; }));

  const std::string cluster = R"({"name":"m","hosts":["127.0.0.2","127.0.0.9"],"rules":{}})";
  auto created = HttpRequest("POST", "127.0.0.1", port, "/api/clusters", cluster,
                             {{"Content-Type", "application/json"}});
  ASSERT_FALSE(created.err) << created.err.Text();
  ASSERT_EQ(created.value.status, 200) << created.value.body;
  const std::string id = std::to_string(
      boost::json::parse(created.value.body).at("data").at("id").to_number<std::uint64_t>());
  // The name is taken: the database refuses the row.
  auto again = HttpRequest("POST", "127.0.0.1", port, "/api/clusters", cluster,
                           {{"Content-Type", "application/json"}});
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_NE(again.value.status, 200);
  auto scanned = HttpRequest("POST", "127.0.0.1", port, "/api/clusters/" + id + "/scan");
  ASSERT_FALSE(scanned.err) << scanned.err.Text();
  EXPECT_EQ(scanned.value.status, 200) << scanned.value.body;
  auto topology = HttpGet(port, "/api/cluster?cluster_id=" + id);
  ASSERT_FALSE(topology.err) << topology.err.Text();
  EXPECT_EQ(topology.value.status, 200) << topology.value.body;

  // Two proxied requests on one client connection share one connection to the service.
  HttpConnection conn;
  ASSERT_FALSE(conn.Connect("127.0.0.1", port));
  // Both go over conn, one after the other. The first makes the proxy open a connection to the
  // service and the second finds it free again, which gives one opened and one reused below.
  for (int i = 0; i < 2; ++i) {
    auto r = conn.Request("GET", "/workflows/runs");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, "ok");
  }

  const std::string after = page();
  EXPECT_EQ(Sample(after, "morla_agent_connections_opened_total"), 1) << after;
  EXPECT_EQ(Sample(after, "morla_agent_connections_closed_total"), 0) << after;
  EXPECT_EQ(Sample(after, scan_ok), 2) << after;
  EXPECT_EQ(Sample(after, R"(morla_agent_call_duration_seconds_count{method="process.scan"})"), 2)
      << after;
  EXPECT_EQ(Sample(after, "morla_scan_duration_seconds_count"), 1) << after;
  EXPECT_EQ(Sample(after, "morla_scan_hosts_asked_total"), 2) << after;
  EXPECT_EQ(Sample(after, "morla_scan_hosts_failed_total"), 1) << after;
  EXPECT_EQ(Sample(after, "morla_topology_build_duration_seconds_count"), 1) << after;
  EXPECT_EQ(Sample(after, "morla_topology_build_hosts_asked_total"), 2) << after;
  EXPECT_EQ(Sample(after, "morla_topology_build_hosts_failed_total"), 1) << after;
  EXPECT_GE(Sample(after, "morla_db_statement_failures_total"), failures_before + 1) << after;
  EXPECT_GT(Sample(after, "morla_db_statement_duration_seconds_count"),
            Sample(before, "morla_db_statement_duration_seconds_count"))
      << after;
  EXPECT_EQ(Sample(after, "morla_db_statements_waiting"), 0) << after;
  EXPECT_EQ(Sample(after, "morla_proxy_requests_total"), 2) << after;
  EXPECT_EQ(Sample(after, "morla_proxy_upstream_connections_opened_total"), 1) << after;
  EXPECT_EQ(Sample(after, "morla_proxy_upstream_connections_reused_total"), 1) << after;
  // A low bound for two requests: the request line "GET /workflows/runs HTTP/1.1" with its line
  // end is already 30 bytes.
  EXPECT_GT(Sample(after, "morla_proxy_upstream_sent_bytes_total"), 2 * 20) << after;
  EXPECT_GE(Sample(after, "morla_proxy_upstream_received_bytes_total"), 2 * 40) << after;

  // The agent leaves: its connection is counted closed.
  agent.value->Close();
  // Polled, because the server may notice the closed connection only after Close has returned.
  EXPECT_TRUE(
      WaitUntil([&] { return Sample(page(), "morla_agent_connections_closed_total") == 1; }));

  ASSERT_TRUE(s.value->process->Signal(SIGTERM));
  EXPECT_EQ(s.value->process->Wait(), 0);
}

TEST(MetricsEndToEnd, ReadyFollowsTheDatabase) {
  auto s = TestServer::Create();
  ASSERT_FALSE(s.err) << s.err.Text();
  // Takes the real database address, so it has to be built before the next lines point the
  // configuration at the relay.
  CuttableLink link(s.value->config.mysql.host, s.value->config.mysql.port);
  ASSERT_TRUE(link.Ok());
  s.value->config.mysql.host = "127.0.0.1";
  s.value->config.mysql.port = link.Port();
  Error started = s.value->StartServing();
  ASSERT_FALSE(started) << started.Text();
  const int port = s.value->config.server_port;

  auto ready = HttpGet(port, "/ready");
  ASSERT_FALSE(ready.err) << ready.err.Text();
  EXPECT_EQ(ready.value.status, 200);
  EXPECT_EQ(ready.value.body, R"({"message":"ready"})");

  // Breaks the connections the server already holds and also refuses new ones, so a reconnect
  // cannot hide the failure.
  link.Cut();
  auto down = HttpGet(port, "/ready");
  ASSERT_FALSE(down.err) << down.err.Text();
  EXPECT_EQ(down.value.status, 503);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // reason that follows the prefix is left open.
  EXPECT_EQ(down.value.body.rfind(R"({"error":"database unavailable: )", 0), 0u) << down.value.body;
  // /ping does not depend on the database.
  auto ping = HttpGet(port, "/ping");
  ASSERT_FALSE(ping.err);
  EXPECT_EQ(ping.value.status, 200);

  ASSERT_TRUE(s.value->process->Signal(SIGTERM));
  EXPECT_EQ(s.value->process->Wait(), 0);
}

}  // namespace
}  // namespace morla::test
