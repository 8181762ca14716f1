/*
 * Checks how socket tables are built from kernel TCP text and queried by inode, and how states,
 * addresses and descriptor links are decoded. The table tests keep the order Parse, Finish, Find.
 * Two of them read fixture files through ReadFileAt, while the malformed-line test holds its text
 * inline.
 */
#include "cli/agent/proc_net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "cli/agent/proc_file.h"

namespace morla::agent {
namespace {

// The fixture tables are written as a little-endian kernel prints them.
constexpr const char* kProcRoot = MORLA_SOURCE_ROOT "cli/agent/testdata/proc/";

// EXPECT rather than ASSERT, since gtest's fatal assertions need a void function; a failed read is
// reported with the file name and the test goes on. The text is copied out because `buf` ends with
// the call.
std::string Fixture(const std::string& rel) {
  ReadBuffer buf;
  EXPECT_EQ(ReadFileAt(AT_FDCWD, (kProcRoot + rel).c_str(), buf), 0) << rel;
  return std::string(buf.View());
}

TEST(SocketTable, ParsesIPv4AndSkipsOrphans) {
  SocketTable t;
  t.Parse(Fixture("net/tcp"), AF_INET);
  t.Finish();
  EXPECT_EQ(t.Size(), 3u);  // the TIME_WAIT line has inode 0

  const TcpSocket* listen = t.Find(1001);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(TcpStateName(listen->state), "LISTEN");
  EXPECT_EQ(AddressText(listen->local, AF_INET), "0.0.0.0");
  EXPECT_EQ(listen->local_port, 8080);
  EXPECT_TRUE(IsUnspecified(listen->remote, AF_INET));

  const TcpSocket* est = t.Find(1002);
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(TcpStateName(est->state), "ESTABLISHED");
  EXPECT_EQ(AddressText(est->local, AF_INET), "127.0.0.1");
  EXPECT_EQ(est->local_port, 8080);
  EXPECT_EQ(AddressText(est->remote, AF_INET), "127.0.0.1");
  EXPECT_EQ(est->remote_port, 45000);
  EXPECT_EQ(est->family, AF_INET);

  // Zero marks an orphan, so it must find nothing even though the fixture holds such a line.
  EXPECT_EQ(t.Find(0), nullptr);
  EXPECT_EQ(t.Find(9999), nullptr);
}

TEST(SocketTable, ParsesIPv6AndWritesMappedAddressesAsIPv4) {
  SocketTable t;
  t.Parse(Fixture("net/tcp6"), AF_INET6);
  t.Finish();
  ASSERT_EQ(t.Size(), 3u);

  const TcpSocket* any = t.Find(2001);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(AddressText(any->local, AF_INET6), "::");
  EXPECT_EQ(any->local_port, 9090);

  const TcpSocket* mapped = t.Find(2002);
  ASSERT_NE(mapped, nullptr);
  // The family stays that of the table it came from; only the text turns into IPv4.
  EXPECT_EQ(mapped->family, AF_INET6);
  EXPECT_EQ(AddressText(mapped->local, AF_INET6), "10.0.0.5");
  EXPECT_EQ(AddressText(mapped->remote, AF_INET6), "10.0.0.9");
  EXPECT_EQ(mapped->remote_port, 51000);

  const TcpSocket* v6 = t.Find(2003);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(AddressText(v6->local, AF_INET6), "2001:db8::1");
  EXPECT_EQ(v6->local_port, 443);
  EXPECT_EQ(AddressText(v6->remote, AF_INET6), "2001:db8::2");
  EXPECT_EQ(v6->remote_port, 60000);
}

TEST(SocketTable, SkipsMalformedLinesAndKeepsTheRest) {
  SocketTable t;
  t.Parse(
      "header\n"
      "   0: 0100007F:1F90 0100007F:AFC8 01 0:0 00:0 0 0 0 77 1\n"
      "   1: 0100007F1F90 0100007F:AFC8 01 0:0 00:0 0 0 0 78 1\n"  // no colon in address
      "   2: 0100007F:1F90 0100007F:AFC8 0\n"                      // cut short
      "   3: 0100007F:1F90 0100007F:AFC8 01 0:0 00:0 0 0 0 7x9 1\n"
      "   4: 0100007F:1F90 0100007F:AFC8 01 0:0 00:0 0 0 0 80",  // no final newline
      AF_INET);
  t.Finish();
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_NE(t.Find(77), nullptr);
  EXPECT_NE(t.Find(80), nullptr);
}

TEST(TcpStateName, NamesTheKernelStates) {
  const char* names[] = {"NONE",      "ESTABLISHED", "SYN_SENT",     "SYN_RECV",   "FIN_WAIT1",
                         "FIN_WAIT2", "TIME_WAIT",   "CLOSE",        "CLOSE_WAIT", "LAST_ACK",
                         "LISTEN",    "CLOSING",     "NEW_SYN_RECV", "NONE"};
  // Index 13 is one past the last named state and must fall back to NONE, as 0 does.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(TcpStateName(static_cast<std::uint8_t>(i)), names[i]);
}

TEST(SocketInode, AcceptsOnlySocketLinks) {
  EXPECT_EQ(SocketInode("socket:[12345]"), 12345u);
  for (const char* link :
       {"", "socket:[]", "socket:[12", "pipe:[12]", "/dev/null", "socket:[1x]", "socket:12]"}) {
    EXPECT_EQ(SocketInode(link), 0u) << link;
  }
}

}  // namespace
}  // namespace morla::agent
