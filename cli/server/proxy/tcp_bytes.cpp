// Apart from the rest of the proxy: the kernel's tcp_info, with the byte
// counters glibc's copy of it lacks, cannot share a unit with <netinet/tcp.h>.
#include "cli/server/proxy/tcp_bytes.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace morla::proxy {

bool ReadTcpByteCounts(int fd, std::uint64_t* sent, std::uint64_t* received) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // An older kernel fills less of the record.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  *sent = info.tcpi_bytes_acked;
  *received = info.tcpi_bytes_received;
  return true;
}

}  // namespace morla::proxy
