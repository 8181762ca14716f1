#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morla::agent {

// One TCP socket of /proc/net/tcp or /proc/net/tcp6, kept in binary form; the
// addresses become text only for the sockets a scan reports.
struct TcpSocket {
  std::uint64_t inode = 0;
  std::array<std::uint8_t, 16> local{};   // IPv4: the first 4 bytes
  std::array<std::uint8_t, 16> remote{};  // IPv4: the first 4 bytes
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::uint8_t state = 0;   // the kernel's TCP state number
};

// The TCP sockets of one network namespace, looked up by socket inode.
class SocketTable {
 public:
  // Adds the sockets of a /proc/net/tcp (family AF_INET) or /proc/net/tcp6
  // (AF_INET6) text. Lines that do not parse are skipped; sockets without an
  // inode (TIME_WAIT and other orphans) belong to no process and are left out.
  void Parse(std::string_view text, int family);
  // Sorts the table for lookups; call after the last Parse.
  void Finish();
  // The socket with this inode, or nullptr.
  const TcpSocket* Find(std::uint64_t inode) const;

  std::size_t Size() const { return sockets_.size(); }
  void Clear() { sockets_.clear(); }

 private:
  std::vector<TcpSocket> sockets_;
};

// "ESTABLISHED", "LISTEN", "TIME_WAIT", ... for a kernel TCP state number.
std::string_view TcpStateName(std::uint8_t state);

// Text of an address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is written as
// the plain IPv4 address, so that it compares equal to the host's IPv4 text.
std::string AddressText(const std::array<std::uint8_t, 16>& addr, int family);
// True for the all-zero address of the family.
bool IsUnspecified(const std::array<std::uint8_t, 16>& addr, int family);

// The inode of a descriptor link "socket:[12345]", or 0 for any other link.
std::uint64_t SocketInode(std::string_view link);

}  // namespace morla::agent
