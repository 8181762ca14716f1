/*
 * Checks the scanner against a fixed tree of proc files, with the clock ticks and page size set,
 * so that processor use, memory and start times can be compared with exact figures; one test scans
 * the live machine instead. ScanFixture runs one scan and keys the result by pid for lookups,
 * while the tests about selection and order read the returned vector itself. Expected sockets are
 * built with Conn and compared as whole lists, so an extra, missing or misplaced socket fails the
 * test.
 */
#include "cli/agent/process_scanner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "pkg/json/record.h"

namespace morla::agent {
namespace {

using protocol::ConnectionInfo;
using protocol::ProcessInfo;

constexpr const char* kProcRoot = MORLA_SOURCE_ROOT "cli/agent/testdata/proc";

// Left at 0, the ticks and the page size would come from the machine and the expected figures
// would change with it. With 100 ticks per second a start time of 500000 ticks means 5000 s after
// boot.
ScannerOptions FixtureOptions() {
  ScannerOptions o;
  o.proc_root = kProcRoot;
  o.clock_ticks = 100;
  o.page_size = 4096;
  return o;
}

// The map sorts by pid, so callers can't see the order of the scan. It would also swallow a pid
// reported twice, which is why its size is compared with that of the vector.
std::map<std::int32_t, ProcessInfo> ScanFixture(const ProcessSelector& selector) {
  ProcessScanner scanner(FixtureOptions());
  auto r = scanner.Scan(selector);
  EXPECT_FALSE(r.err) << r.err.Text();
  std::map<std::int32_t, ProcessInfo> by_pid;
  for (auto& p : r.value) by_pid[p.PID] = p;
  EXPECT_EQ(by_pid.size(), r.value.size()) << "a process reported twice";
  return by_pid;
}

// The type is fixed because only TCP sockets are ever reported, and those are SOCK_STREAM.
ConnectionInfo Conn(std::uint32_t fd, std::uint32_t family, std::string lip, std::uint32_t lport,
                    std::string rip, std::uint32_t rport, std::string status) {
  ConnectionInfo c;
  c.FD = fd;
  c.Family = family;
  c.Type = SOCK_STREAM;
  c.Laddr = {std::move(lip), lport};
  c.Raddr = {std::move(rip), rport};
  c.Status = std::move(status);
  return c;
}

TEST(ProcessScanner, FullScanOfTheFixtureTree) {
  // A selector with neither pids nor rules selects every process.
  auto procs = ScanFixture(ProcessSelector({}, {}));
  // 500 vanished between listing and reading; everything else is reported.
  std::vector<std::int32_t> pids;
  for (const auto& [pid, p] : procs) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{2, 100, 200, 300, 400, 600, 700, 800}));

  const ProcessInfo& nginx = procs.at(100);
  EXPECT_EQ(nginx.Name, "nginx");
  EXPECT_EQ(nginx.Cmdline, "nginx: master process /usr/sbin/nginx -g daemon off;");
  EXPECT_EQ(nginx.Status, "sleeping");
  // 5 / 5000.5 is about 0.09999 percent, too far from 0.1 for EXPECT_DOUBLE_EQ, so the check also
  // pins that the reported figure is rounded.
  EXPECT_DOUBLE_EQ(nginx.CPUPercent, 0.1);  // 5 s busy over 5000.5 s of life
  EXPECT_FLOAT_EQ(nginx.MemoryPercent, 1.0f);
  // 500000 ticks at 100 per second are 5000 s, which puts the boot time of the tree at
  // 1,700,000,000 s.
  EXPECT_EQ(nginx.CreateTime, 1'700'005'000'000);  // btime + 500000 ticks
  // The UNIX socket, the pipe and /dev/null are not TCP sockets.
  ASSERT_TRUE(nginx.Connections);
  EXPECT_EQ(*nginx.Connections,
            (std::vector<ConnectionInfo>{
                Conn(3, AF_INET, "0.0.0.0", 8080, "", 0, "LISTEN"),
                Conn(4, AF_INET, "127.0.0.1", 8080, "127.0.0.1", 45000, "ESTABLISHED")}));

  const ProcessInfo& curl = procs.at(200);
  EXPECT_EQ(curl.Cmdline, "curl -s http://127.0.0.1:8080/");
  EXPECT_EQ(curl.Status, "running");
  EXPECT_DOUBLE_EQ(curl.CPUPercent, 20);  // 0.2 s busy over 1 s of life
  EXPECT_FLOAT_EQ(curl.MemoryPercent, 0.05f);
  // 9999.5 s after boot. With the 1 s of life above, the uptime of the tree is 10000.5 s, which
  // also yields the 5000.5 s of life of process 100.
  EXPECT_EQ(curl.CreateTime, 1'700'009'999'500);
  EXPECT_EQ(*curl.Connections,
            (std::vector<ConnectionInfo>{
                Conn(3, AF_INET, "127.0.0.1", 45000, "127.0.0.1", 8080, "ESTABLISHED")}));

  const ProcessInfo& kube = procs.at(300);
  // The 15 bytes are "kube-controller"; the rest can only come from the base name of the first
  // argument.
  EXPECT_EQ(kube.Name, "kube-controller-manager");  // the kernel keeps 15 bytes
  EXPECT_EQ(kube.Cmdline, "/usr/local/bin/kube-controller-manager --v=2 --leader-elect");
  EXPECT_EQ(*kube.Connections,
            (std::vector<ConnectionInfo>{
                Conn(7, AF_INET6, "::", 9090, "", 0, "LISTEN"),
                Conn(8, AF_INET6, "10.0.0.5", 9090, "10.0.0.9", 51000, "ESTABLISHED"),
                Conn(9, AF_INET6, "2001:db8::1", 443, "2001:db8::2", 60000, "ESTABLISHED")}));

  // A zombie has no arguments and no memory left, yet its socket list is present and empty, unlike
  // the absent list of process 600.
  const ProcessInfo& zombie = procs.at(400);
  EXPECT_EQ(zombie.Name, "defunct-job");
  EXPECT_EQ(zombie.Status, "zombie");
  EXPECT_EQ(zombie.Cmdline, "");
  EXPECT_FLOAT_EQ(zombie.MemoryPercent, 0);
  ASSERT_TRUE(zombie.Connections);
  EXPECT_TRUE(zombie.Connections->empty());

  // Descriptors that cannot be read: listed, but without a socket list.
  const ProcessInfo& secret = procs.at(600);
  EXPECT_EQ(secret.Name, "secretd");
  EXPECT_FALSE(secret.Connections);

  // Another network namespace: its sockets come from its own tables.
  EXPECT_EQ(*procs.at(700).Connections,
            (std::vector<ConnectionInfo>{
                Conn(3, AF_INET, "172.17.0.2", 5432, "172.17.0.3", 40000, "ESTABLISHED")}));

  // In /proc/PID/stat the name stands between parentheses, and this one contains blanks and
  // parentheses itself. Reading must go on to the last closing one; otherwise the fields behind it
  // shift and the state below comes out wrong.
  const ProcessInfo& weird = procs.at(800);
  EXPECT_EQ(weird.Name, "my (weird) proc");
  EXPECT_EQ(weird.Status, "stopped");
  EXPECT_TRUE(weird.Connections && weird.Connections->empty());

  EXPECT_EQ(procs.at(2).Status, "idle");
  EXPECT_TRUE(procs.at(2).Connections && procs.at(2).Connections->empty());
}

// Here the order of the result counts: pids 200, 100 come back as 200, 100, not sorted. Pid 999
// has no entry and 500 vanishes during the read, and neither turns the scan into an error.
TEST(ProcessScanner, SelectsByPidsAndRules) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> pids;
    // Each rule is a name and a keyword looked for in the command line. Both must match, and an
    // empty one matches anything.
    std::vector<NameRule> rules;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"pids, missing and vanished ones skipped", {200, 100, 999, 500}, {}, {200, 100}},
      {"a name", {}, {{"nginx", ""}}, {100}},
      {"a name and a keyword", {}, {{"curl", "8080"}}, {200}},
      {"a keyword that is not there", {}, {{"curl", "9090"}}, {}},
      {"the full name of a cut one", {}, {{"kube-controller-manager", "leader"}}, {300}},
      {"or the name as the kernel cut it", {}, {{"kube-controller", "--v=2"}}, {300}},
      {"a keyword alone", {}, {{"", "/var/lib/postgresql"}}, {700}},
      {"pids and rules together", {400}, {{"secretd", ""}}, {400, 600}},
  };
  for (const auto& c : cases) {
    ProcessScanner scanner(FixtureOptions());
    auto r = scanner.Scan(ProcessSelector(c.pids, c.rules));
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::int32_t> got;
    for (const auto& p : r.value) got.push_back(p.PID);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Buffers and the boot time survive a scan, while socket tables belong to one scan. Data left over
// from the first would make the second differ; the tree itself doesn't change, so the results must
// be equal.
TEST(ProcessScanner, AScannerCanBeUsedAgain) {
  ProcessScanner scanner(FixtureOptions());
  auto first = scanner.Scan(ProcessSelector({}, {}));
  auto second = scanner.Scan(ProcessSelector({}, {}));
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(first.value, second.value);
}

TEST(ProcessScanner, MissingProcRootIsAnError) {
  ScannerOptions o;
  o.proc_root = "/nonexistent/proc";
  ProcessScanner scanner(o);
  auto r = scanner.Scan(ProcessSelector({}, {}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "open /nonexistent/proc: No such file or directory");
}

// Pins field names, field order and number format as text. Process 200 shows a filled socket list,
// and 600 shows that an unreadable one is written as null, not as an empty array.
TEST(ProcessScanner, EncodesAsTheWireRecords) {
  ProcessScanner scanner(FixtureOptions());
  auto r = scanner.Scan(ProcessSelector({200, 600}, {}));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(json::Encode(r.value),
            R"([{"pid":200,"name":"curl","cmdline":"curl -s http://127.0.0.1:8080/",)"
            R"("cpu_percent":20,"memory_percent":0.05,"status":"running",)"
            R"("create_time":1700009999500,"connections":[{"fd":3,"family":2,"type":1,)"
            R"("localaddr":{"ip":"127.0.0.1","port":45000},)"
            R"("remoteaddr":{"ip":"127.0.0.1","port":8080},"status":"ESTABLISHED"}]},)"
            R"({"pid":600,"name":"secretd","cmdline":"secretd --token-file=/etc/secret",)"
            R"("cpu_percent":0,"memory_percent":0.01,"status":"sleeping",)"
            R"("create_time":1700007000000,"connections":null}])");
}

// The live machine: this test process itself, with a connected loopback socket pair.
TEST(ProcessScanner, SeesItsOwnProcessAndSockets) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname below reads it back
  // for the connect and the checks.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connect returns before accept is called, because the kernel completes the connection in the
  // listen backlog. That is why one thread can play both ends.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  ProcessScanner scanner;
  auto r = scanner.Scan(ProcessSelector({::getpid()}, {}));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 1u);
  const ProcessInfo& me = r.value[0];
  EXPECT_EQ(me.PID, ::getpid());
  EXPECT_NE(me.Cmdline.find("agent_scanner_test"), std::string::npos) << me.Cmdline;
  // The process is on the processor while it reads its own state, so no other state can appear.
  EXPECT_EQ(me.Status, "running");
  // Guards the unit: a start time in seconds would be near 1.7 billion and fail.
  EXPECT_GT(me.CreateTime, 1'600'000'000'000);
  ASSERT_TRUE(me.Connections);
  std::uint16_t port = ntohs(addr.sin_port);
  int listening = 0, established = 0;
  for (const auto& c : *me.Connections) {
    // Applies to each TCP socket of the test process, so a tcp6 descriptor inherited from the
    // parent would fail here.
    EXPECT_EQ(c.Family, static_cast<std::uint32_t>(AF_INET));
    if (c.FD == static_cast<std::uint32_t>(listener)) {
      ++listening;
      EXPECT_EQ(c.Status, "LISTEN");
      EXPECT_EQ(c.Laddr.Port, port);
    }
    if (c.FD == static_cast<std::uint32_t>(client)) {
      ++established;
      EXPECT_EQ(c.Status, "ESTABLISHED");
      EXPECT_EQ(c.Raddr.IP, "127.0.0.1");
      EXPECT_EQ(c.Raddr.Port, port);
    }
    if (c.FD == static_cast<std::uint32_t>(server)) {
      ++established;
      EXPECT_EQ(c.Laddr.Port, port);
    }
  }
  EXPECT_EQ(listening, 1);
  // Both ends of the one connection are descriptors of this process, so it appears twice: once
  // with the port as remote, once as local.
  EXPECT_EQ(established, 2);
  ::close(server);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace morla::agent
