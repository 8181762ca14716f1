/*
 * Checks the topology graph by building scan results by hand, writing them as JSON and comparing
 * the text with literals. Sock, Proc, Ok and Failed make the input, and Graph runs it through the
 * WriteTopology overload that takes whole scan results. The text is compared byte for byte, so key
 * order, escaping and the order of combos, edges and nodes are part of what is fixed here. Some
 * tests look only for the edges array, with its closing bracket in the searched text so that an
 * extra edge at the end fails too.
 */
#include "cli/server/service/topology/graph.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morla::topology {
namespace {

// Family and Type are the same for each socket made here; the tests vary only addresses, ports and
// status. The default status is the one that yields edges and port holders, so a test names a
// status only to have the socket ignored.
protocol::ConnectionInfo Sock(std::string lip, std::uint32_t lport, std::string rip,
                              std::uint32_t rport, std::string status = "ESTABLISHED") {
  protocol::ConnectionInfo c;
  c.Family = 2;
  c.Type = 1;
  c.Laddr = {std::move(lip), lport};
  c.Raddr = {std::move(rip), rport};
  c.Status = std::move(status);
  return c;
}

protocol::ProcessInfo Proc(std::int32_t pid, std::string name,
                           std::vector<protocol::ConnectionInfo> conns = {}) {
  protocol::ProcessInfo p;
  p.PID = pid;
  p.Name = std::move(name);
  p.Connections = std::move(conns);
  return p;
}

// An empty procs still sets Processes, which is what separates a host with no processes (combo, no
// nodes) from a failed one (neither).
HostScanResult Ok(std::string host, std::vector<protocol::ProcessInfo> procs) {
  return {std::move(host), std::move(procs), {}};
}
HostScanResult Failed(std::string host) {
  return {std::move(host), std::nullopt, Error("client not connected")};
}

// The listed hosts are passed apart from the results, so a test can list a host twice or point a
// socket at a host nobody listed.
std::string Graph(const std::vector<HostScanResult>& results,
                  const std::vector<std::string>& hosts) {
  std::string out;
  json::Writer w(out);
  WriteTopology(w, results, hosts);
  return out;
}

TEST(ClusterGraphTest, NodeIdsAndLabels) {
  EXPECT_EQ(NodeId("10.0.0.5", 1234), "10.0.0.5_1234");
  EXPECT_EQ(NodeId("h", -1), "h_-1");
  EXPECT_EQ(NodeLabel("nginx", 1234), "nginx (1234)");
  // Exactly 20 bytes stay whole; the next case has 26 and is cut after the "t", the 20th.
  EXPECT_EQ(NodeLabel("abcdefghijklmnopqrst", 7), "abcdefghijklmnopqrst (7)");
  EXPECT_EQ(NodeLabel("abcdefghijklmnopqrstuvwxyz", 7), "abcdefghijklmnopqrst... (7)");
  EXPECT_EQ(NodeLabel("", 1), " (1)");
}

TEST(ClusterGraphTest, EmptyWhenNothingQualifies) {
  EXPECT_EQ(Graph({}, {}), R"j({"combos":[],"edges":[],"nodes":[]})j");
  EXPECT_EQ(Graph({Failed("10.0.0.1")}, {"10.0.0.1"}), R"j({"combos":[],"edges":[],"nodes":[]})j");
  // A host whose agent reports no processes still gets its combo.
  EXPECT_EQ(Graph({Ok("10.0.0.1", {})}, {"10.0.0.1"}),
            R"j({"combos":[{"id":"10.0.0.1","label":"10.0.0.1"}],"edges":[],"nodes":[]})j");
}

TEST(ClusterGraphTest, EdgesBothWaysBetweenScannedHosts) {
  std::vector<std::string> hosts{"10.0.0.1", "10.0.0.2"};
  auto a = Ok("10.0.0.1", {Proc(100, "client", {Sock("10.0.0.1", 50000, "10.0.0.2", 80)})});
  auto b =
      Ok("10.0.0.2",
         {Proc(200, "server",
               {Sock("10.0.0.2", 80, "10.0.0.1", 50000), Sock("0.0.0.0", 80, "", 0, "LISTEN")})});
  // Host b is delivered first, so its combo, edge and node come first although the list starts
  // with 10.0.0.1. Its LISTEN socket adds no edge.
  EXPECT_EQ(
      Graph({b, a}, hosts),
      R"j({"combos":[{"id":"10.0.0.2","label":"10.0.0.2"},{"id":"10.0.0.1","label":"10.0.0.1"}],)j"
      R"j("edges":[{"source":"10.0.0.2_200","target":"10.0.0.1_100"},)j"
      R"j({"source":"10.0.0.1_100","target":"10.0.0.2_200"}],)j"
      R"j("nodes":[{"comboId":"10.0.0.2","id":"10.0.0.2_200","label":"server (200)"},)j"
      R"j({"comboId":"10.0.0.1","id":"10.0.0.1_100","label":"client (100)"}]})j");
}

TEST(ClusterGraphTest, UnscannedHostGetsEdgeToBareAddress) {
  std::vector<std::string> hosts{"10.0.0.1", "10.0.0.2"};
  auto a = Ok("10.0.0.1", {Proc(100, "client", {Sock("10.0.0.1", 50000, "10.0.0.2", 80)})});
  // A failed host has no port table, so port 80 cannot be traced to a process and the target is
  // the address alone, an id that no node carries.
  EXPECT_EQ(Graph({a, Failed("10.0.0.2")}, hosts),
            R"j({"combos":[{"id":"10.0.0.1","label":"10.0.0.1"}],)j"
            R"j("edges":[{"source":"10.0.0.1_100","target":"10.0.0.2"}],)j"
            R"j("nodes":[{"comboId":"10.0.0.1","id":"10.0.0.1_100","label":"client (100)"}]})j");
}

TEST(ClusterGraphTest, OnlyEstablishedSocketsTowardsListedHosts) {
  std::vector<std::string> hosts{"10.0.0.1"};
  // Only the last of the six sockets makes an edge. The first two have another status, the third
  // fails because the status is compared with case, the fourth has no remote IP and the fifth
  // points to an unlisted host. The last one targets port 4, which no process holds, hence the
  // bare address.
  auto a = Ok("10.0.0.1",
              {Proc(1, "p",
                    {Sock("10.0.0.1", 1, "10.0.0.1", 2, "LISTEN"),
                     Sock("10.0.0.1", 1, "10.0.0.1", 2, "TIME_WAIT"),
                     Sock("10.0.0.1", 1, "10.0.0.1", 2, "established"), Sock("10.0.0.1", 1, "", 0),
                     Sock("10.0.0.1", 1, "192.168.1.9", 2), Sock("10.0.0.1", 3, "10.0.0.1", 4)})});
  std::string g = Graph({a}, hosts);
  EXPECT_NE(g.find(R"j("edges":[{"source":"10.0.0.1_1","target":"10.0.0.1"}])j"), std::string::npos)
      << g;
}

TEST(ClusterGraphTest, SharedPortGoesToProcessMetLastAndHostListedTwice) {
  std::vector<std::string> hosts{"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  // Sockets towards unlisted hosts give no edge but still record their local port. Both processes
  // hold port 80, so pid 2, met last, is the target.
  auto a = Ok("10.0.0.1", {Proc(1, "w1", {Sock("10.0.0.1", 80, "10.0.0.9", 1)}),
                           Proc(2, "w2", {Sock("10.0.0.1", 80, "10.0.0.8", 1)})});
  auto b = Ok("10.0.0.2", {Proc(3, "c", {Sock("10.0.0.2", 5000, "10.0.0.1", 80)})});
  std::string g = Graph({a, b}, hosts);
  EXPECT_NE(g.find(R"j("edges":[{"source":"10.0.0.2_3","target":"10.0.0.1_2"}])j"),
            std::string::npos)
      << g;
  // The same host listed twice: two combos with the same id, its nodes twice.
  std::string twice = Graph({Ok("h", {Proc(1, "x")}), Ok("h", {Proc(1, "x")})}, {"h", "h"});
  // Repeated results are written out as often as they are delivered; nothing merges them by id.
  EXPECT_EQ(
      twice,
      R"j({"combos":[{"id":"h","label":"h"},{"id":"h","label":"h"}],"edges":[],)j"
      R"j("nodes":[{"comboId":"h","id":"h_1","label":"x (1)"},{"comboId":"h","id":"h_1","label":"x (1)"}]})j");
}

TEST(ClusterGraphTest, LaterScanOfAHostListedTwiceHoldsItsPortsFirst) {
  // Both scans of "10.0.0.1" hold port 80 (different processes); only the first holds 81.
  std::vector<std::string> hosts{"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  auto first = Ok(
      "10.0.0.1",
      {Proc(1, "old", {Sock("10.0.0.1", 80, "10.0.0.9", 1), Sock("10.0.0.1", 81, "10.0.0.9", 1)})});
  auto second = Ok("10.0.0.1", {Proc(2, "new", {Sock("10.0.0.1", 80, "10.0.0.9", 1)})});
  auto client =
      Ok("10.0.0.2",
         {Proc(3, "c",
               {Sock("10.0.0.2", 5000, "10.0.0.1", 80), Sock("10.0.0.2", 5001, "10.0.0.1", 81)})});
  // The client is delivered between the two scans, so its edges must be resolved against parts
  // that come after it as well. Port 80 goes to pid 2 of the later scan, while port 81, missing
  // there, falls back to pid 1 of the first.
  std::string g = Graph({first, client, second}, hosts);
  EXPECT_NE(g.find(R"j("edges":[{"source":"10.0.0.2_3","target":"10.0.0.1_2"},)j"
                   R"j({"source":"10.0.0.2_3","target":"10.0.0.1_1"}])j"),
            std::string::npos)
      << g;
}

TEST(ClusterGraphTest, EdgesKeepTheOrderOfTheirSocketsAcrossManyHosts) {
  // Links from two hosts towards three, interleaved: each edge must keep its place
  // and find its own far end (or the bare host when no process holds the port).
  std::vector<std::string> hosts{"a", "b", "c"};
  // The far ends are, in order, pid 4, pid 2, nobody (no process on "c" holds 99) and pid 3.
  // Grouping the links by remote host would put both "c" edges together and fail the comparison.
  auto a = Ok("a", {Proc(1, "p",
                         {Sock("a", 10, "c", 30), Sock("a", 11, "b", 20), Sock("a", 12, "c", 99),
                          Sock("a", 13, "b", 21)})});
  // The socket towards "x" makes no edge, as "x" is not listed, but it makes pid 2 the holder of
  // port 20.
  auto b = Ok("b", {Proc(2, "p", {Sock("b", 20, "x", 1)}), Proc(3, "p", {Sock("b", 21, "a", 10)})});
  auto c = Ok("c", {Proc(4, "p", {Sock("c", 30, "a", 12)})});
  std::string g = Graph({a, b, c}, hosts);
  EXPECT_NE(g.find(R"j("edges":[{"source":"a_1","target":"c_4"},{"source":"a_1","target":"b_2"},)j"
                   R"j({"source":"a_1","target":"c"},{"source":"a_1","target":"b_3"},)j"
                   R"j({"source":"b_3","target":"a_1"},{"source":"c_4","target":"a_1"}])j"),
            std::string::npos)
      << g;
}

TEST(ClusterGraphTest, HostNamesAreEscapedInIdsAndEdges) {
  std::vector<std::string> hosts{"h<1>", "h\"2"};
  // Sockets carry the raw host names, so hosts are matched unescaped and only the output is
  // escaped. In a node id the pid suffix follows the escaped name inside the same quotes.
  auto one = Ok("h<1>", {Proc(1, "p", {Sock("h<1>", 10, "h\"2", 20)})});
  auto two = Ok("h\"2", {Proc(2, "p", {Sock("h\"2", 20, "h<1>", 10)})});
  EXPECT_EQ(Graph({one, two}, hosts),
            R"j({"combos":[{"id":"h\u003c1\u003e","label":"h\u003c1\u003e"},)j"
            R"j({"id":"h\"2","label":"h\"2"}],)j"
            R"j("edges":[{"source":"h\u003c1\u003e_1","target":"h\"2_2"},)j"
            R"j({"source":"h\"2_2","target":"h\u003c1\u003e_1"}],)j"
            R"j("nodes":[{"comboId":"h\u003c1\u003e","id":"h\u003c1\u003e_1","label":"p (1)"},)j"
            R"j({"comboId":"h\"2","id":"h\"2_2","label":"p (2)"}]})j");
}

}  // namespace
}  // namespace morla::topology
