/*
 * Parses the kernel's TCP socket tables and finds a socket by its inode. SocketTable::Parse
 * appends the sockets of one table, with ParseLine and ParseEndpoint taking each line apart;
 * Finish sorts them and Find searches by bisection, so Finish has to run after the last Parse and
 * before the first Find. SocketInode extracts the inode to look for from a link text, and the
 * remaining functions present or test a socket's state and addresses.
 */
#include "cli/agent/proc_net.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace morla::agent {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

// True only if the whole range is hex digits and the value fits T; an empty range fails.
template <class T>
bool Hex(const char* first, const char* last, T& out) {
  auto [p, ec] = std::from_chars(first, last, out, 16);
  return ec == std::errc() && p == last;
}

// Parses "ADDR:PORT". The kernel prints the address as 32-bit words in the
// machine's own byte order, so each word goes back into memory as a native integer.
bool ParseEndpoint(const char*& p, const char* end, int family, std::array<std::uint8_t, 16>& addr,
                   std::uint16_t& port) {
  p = SkipBlanks(p, end);
  std::size_t hex_len = family == AF_INET ? 8 : 32;
  if (static_cast<std::size_t>(end - p) < hex_len + 1 || p[hex_len] != ':') return false;
  // On a little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which is 127.0.0.1.
  // An IPv4 address fills only the first 4 bytes of addr.
  for (std::size_t word = 0; word < hex_len / 8; ++word) {
    std::uint32_t v = 0;
    if (!Hex(p + word * 8, p + word * 8 + 8, v)) return false;
    std::memcpy(addr.data() + word * 4, &v, 4);
  }
  p += hex_len + 1;
  const char* port_end = p;
  while (port_end < end && !IsBlank(*port_end)) ++port_end;
  // Unlike the address, the port stays a plain integer: "1F90" is 8080.
  if (!Hex(p, port_end, port)) return false;
  p = port_end;
  return true;
}

// On false s may be half filled; Parse then drops it.
bool ParseLine(std::string_view line, int family, TcpSocket& s) {
  const char* p = line.data();
  const char* end = p + line.size();
  p = SkipBlanks(p, end);
  // "sl:" slot number
  const char* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
  if (colon == nullptr) return false;
  p = colon + 1;
  if (!ParseEndpoint(p, end, family, s.local, s.local_port)) return false;
  if (!ParseEndpoint(p, end, family, s.remote, s.remote_port)) return false;
  p = SkipBlanks(p, end);
  // The state is two hex digits: "0A" gives 10, which TcpStateName calls LISTEN.
  if (end - p < 2 || !Hex(p, p + 2, s.state)) return false;
  p += 2;
  // tx_queue:rx_queue tr:tm->when retrnsmt uid timeout, then the inode.
  for (int field = 0; field < 5; ++field) {
    p = SkipBlanks(p, end);
    if (p == end) return false;
    while (p < end && !IsBlank(*p)) ++p;
  }
  p = SkipBlanks(p, end);
  auto [q, ec] = std::from_chars(p, end, s.inode);
  if (ec != std::errc() || (q < end && !IsBlank(*q))) return false;
  s.family = static_cast<std::uint8_t>(family);
  return true;
}

}  // namespace

void SocketTable::Parse(std::string_view text, int family) {
  std::size_t pos = text.find('\n');  // the first line is the column header
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    std::size_t start = pos + 1;
    pos = text.find('\n', start);
    std::string_view line =
        text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    TcpSocket s;
    // SocketInode returns 0 for a link that is not a socket, so leaving out entries with inode 0
    // keeps such a link from matching one in Find.
    if (ParseLine(line, family, s) && s.inode != 0) sockets_.push_back(s);
  }
}

void SocketTable::Finish() {
  std::sort(sockets_.begin(), sockets_.end(),
            [](const TcpSocket& a, const TcpSocket& b) { return a.inode < b.inode; });
}

// The pointer leads into sockets_, so a later Parse or Finish may invalidate it or change what it
// points to.
const TcpSocket* SocketTable::Find(std::uint64_t inode) const {
  auto it = std::lower_bound(sockets_.begin(), sockets_.end(), inode,
                             [](const TcpSocket& s, std::uint64_t i) { return s.inode < i; });
  if (it == sockets_.end() || it->inode != inode) return nullptr;
  return &*it;
}

std::string_view TcpStateName(std::uint8_t state) {
  switch (state) {
    case 1:
      return "ESTABLISHED";
    case 2:
      return "SYN_SENT";
    case 3:
      return "SYN_RECV";
    case 4:
      return "FIN_WAIT1";
    case 5:
      return "FIN_WAIT2";
    case 6:
      return "TIME_WAIT";
    case 7:
      return "CLOSE";
    case 8:
      return "CLOSE_WAIT";
    case 9:
      return "LAST_ACK";
    case 10:
      return "LISTEN";
    case 11:
      return "CLOSING";
    case 12:
      return "NEW_SYN_RECV";
    default:
      return "NONE";
  }
}

std::string AddressText(const std::array<std::uint8_t, 16>& addr, int family) {
  char text[INET6_ADDRSTRLEN];
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const void* src = addr.data();
  if (family == AF_INET6 && std::memcmp(addr.data(), kMappedPrefix, 12) == 0) {
    family = AF_INET;
    src = addr.data() + 12;
  }
  if (::inet_ntop(family, src, text, sizeof text) == nullptr) return {};
  return text;
}

bool IsUnspecified(const std::array<std::uint8_t, 16>& addr, int family) {
  std::size_t n = family == AF_INET ? 4 : 16;
  return std::all_of(addr.begin(), addr.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// "socket:[12345]" gives 12345; a text of another form gives 0.
std::uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // The prefix has 8 characters, so at least 10 are needed to hold one digit and the closing
  // bracket.
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix ||
      link.back() != ']') {
    return 0;
  }
  std::uint64_t inode = 0;
  const char* first = link.data() + kPrefix.size();
  const char* last = link.data() + link.size() - 1;
  auto [p, ec] = std::from_chars(first, last, inode);
  if (ec != std::errc() || p != last) return 0;
  return inode;
}

}  // namespace morla::agent
