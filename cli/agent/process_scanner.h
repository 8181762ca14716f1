#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/agent/proc_file.h"
#include "cli/agent/proc_net.h"
#include "cli/agent/process_rule.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"

namespace morla::agent {

struct ScannerOptions {
  // Root of the proc file system; a test points it at a fake tree.
  std::string proc_root = "/proc";
  // Clock ticks per second and page size; 0 takes the machine's values.
  long clock_ticks = 0;
  long page_size = 0;
};

// Reads processes and their TCP sockets from /proc.
//
// For every selected process it reports the id, the name (the kernel's name, or
// the base name of the first argument when the kernel cut the name to 15 bytes;
// a rule may give either form),
// the arguments joined by blanks, the processor use in percent averaged over the
// process's whole life (as `ps` shows it: no sampling delay, so a scan costs no
// waiting), the resident memory in percent of MemTotal, the state as a word, the
// start time in milliseconds since the Unix epoch, and its TCP sockets.
//
// Sockets come from net/tcp and net/tcp6, read at most once per scan and joined
// to the process through the socket inodes behind /proc/PID/fd. A process in
// another network namespace (a container) has its sockets looked up in that
// namespace's tables, read once per namespace and scan. Sockets from tcp6 keep
// family 10 (AF_INET6), but an IPv4-mapped address is written as plain IPv4.
// A socket without a remote end (LISTEN) has an empty remote IP and port 0.
// Sockets are listed in descriptor order.
//
// Processes whose descriptors may not be read (another user's, when not
// root) are reported with "connections": null; a process that has no TCP sockets
// has "connections": []. A process that vanishes while being read is left out.
//
// Not safe for concurrent use: one scan at a time per scanner (it reuses its buffers).
class ProcessScanner {
 public:
  explicit ProcessScanner(ScannerOptions options = {});
  ~ProcessScanner();
  ProcessScanner(const ProcessScanner&) = delete;
  ProcessScanner& operator=(const ProcessScanner&) = delete;

  // Fails only when the proc root itself cannot be opened.
  Result<std::vector<protocol::ProcessInfo>> Scan(const ProcessSelector& selector);

 private:
  enum class Outcome { kReported, kNoAccess, kVanished };

  void ScanOne(std::int32_t pid, const ProcessSelector& selector,
               std::vector<protocol::ProcessInfo>& out);
  // Reads the raw command line into cmdline_buf_; false when the process vanished.
  bool ReadCmdline(std::int32_t pid);
  Outcome ReadConnections(std::int32_t pid, protocol::ProcessInfo& info);
  const SocketTable& OwnSockets();
  const SocketTable* NamespaceSockets(std::int32_t pid);
  void LoadTables(const char* tcp_path, const char* tcp6_path, SocketTable& table);
  void ReadGlobals();
  void ListPids(std::vector<std::int32_t>& pids);

  ScannerOptions options_;
  int root_fd_ = -1;

  // Per scan.
  std::uint64_t mem_total_ = 0;
  double uptime_ = 0;
  bool own_loaded_ = false;
  SocketTable own_sockets_;
  std::string own_netns_;
  std::map<std::string, SocketTable> netns_sockets_;

  // Stays valid across scans.
  std::int64_t boot_time_ = -1;

  // Reused buffers.
  ReadBuffer stat_buf_;
  ReadBuffer cmdline_buf_;
  ReadBuffer file_buf_;
  std::string joined_;
  std::vector<std::int32_t> pids_;
  struct SocketFd {
    std::uint32_t fd;
    std::uint64_t inode;
  };
  std::vector<SocketFd> socket_fds_;
};

}  // namespace morla::agent
