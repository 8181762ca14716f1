/*
 * Socket helpers that find a free loopback port, wait until a server answers on it, and tell which
 * process owns it. Picking and probing use short-lived IPv4 sockets, while ownership joins the
 * kernel's TCP tables with one process's open descriptors. Nothing is kept between calls, so a
 * port is not reserved once its number has been returned.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli/agent/proc_file.h"
#include "cli/agent/proc_net.h"

namespace morla::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 makes the kernel choose, and getsockname writes that choice back into addr.
  // If either call fails, port stays 0, the same result as when no socket could be made.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in addr = Loopback(port);
  // Replaces the loopback address. Only dotted IPv4 text parses, so a name such as "localhost"
  // returns false at once, without polling.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // Checked after the attempt, so even a zero timeout gets one connect.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProcessListensOn(pid_t pid, int port) {
  agent::SocketTable table;
  agent::ReadBuffer buf;
  if (agent::ReadFileAt(AT_FDCWD, "/proc/net/tcp", buf) == 0) table.Parse(buf.View(), AF_INET);
  if (agent::ReadFileAt(AT_FDCWD, "/proc/net/tcp6", buf) == 0) table.Parse(buf.View(), AF_INET6);
  table.Finish();
  constexpr std::uint8_t kListen = 10;  // the kernel's TCP_LISTEN
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    // A descriptor can be closed between the listing and this read; it is skipped and the scan
    // goes on.
    if (ec) continue;
    const agent::TcpSocket* s = table.Find(agent::SocketInode(link));
    if (s != nullptr && s->state == kListen && s->local_port == port) return true;
  }
  return false;
}

}  // namespace morla::test
