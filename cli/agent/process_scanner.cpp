/*
 * Walks a proc file system and builds an entry for each selected process with its name, command
 * line, CPU and memory share, start time and TCP connections. Scan refreshes the global values and
 * empties the socket caches, then runs ScanOne per pid; ReadConnections matches descriptor inodes
 * against tables loaded on first need and kept for the rest of the scan. A process that exits
 * midway is dropped without failing the scan. The buffers are members reused from process to
 * process, so views into them must be used or copied before the next read, and one scanner cannot
 * run two scans at once.
 */
#include "cli/agent/process_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/agent/proc_stat.h"

namespace morla::agent {
namespace {

// Opening a path of an exited process gives ENOENT, and reading a file opened before the exit can
// give ESRCH. Other errors, such as EACCES, mean the process may still be there.
bool Vanished(int err) { return err == ENOENT || err == ESRCH; }

double RoundHundredths(double v) { return std::round(v * 100.0) / 100.0; }

// A directory entry name that is a non-negative decimal number, or -1.
template <class T>
T NumericName(const char* name) {
  T value = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, value);
  // An overflowing number fails through `ec`, and trailing characters as in "12a" leave `p` short
  // of `end`.
  if (ec != std::errc() || p != end || p == name) return -1;
  return value;
}

// Reads a symbolic link into `buf`; an empty view on failure.
std::string_view ReadLink(int dirfd, const char* path, char* buf, std::size_t size) {
  ssize_t n = ::readlinkat(dirfd, path, buf, size);
  // readlinkat cuts a long target silently and adds no NUL, so a result that fills the buffer may
  // be incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return {};
  return {buf, static_cast<std::size_t>(n)};
}

protocol::Addr MakeAddr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, int family,
                        bool remote) {
  protocol::Addr addr;
  // A socket without a peer (listening, or not yet connected) has no remote end.
  if (remote && port == 0 && IsUnspecified(ip, family)) return addr;
  addr.IP = AddressText(ip, family);
  addr.Port = port;
  return addr;
}

protocol::ConnectionInfo MakeConnection(std::uint32_t fd, const TcpSocket& s) {
  protocol::ConnectionInfo c;
  c.FD = fd;
  c.Family = s.family;
  c.Type = SOCK_STREAM;
  c.Laddr = MakeAddr(s.local, s.local_port, s.family, false);
  c.Raddr = MakeAddr(s.remote, s.remote_port, s.family, true);
  c.Status = std::string(TcpStateName(s.state));
  return c;
}

}  // namespace

ProcessScanner::ProcessScanner(ScannerOptions options) : options_(std::move(options)) {
  // sysconf gives -1 on failure, so fixed defaults follow. Both values end up positive, which the
  // divisions by `clock_ticks` in ScanOne rely on.
  if (options_.clock_ticks <= 0) options_.clock_ticks = ::sysconf(_SC_CLK_TCK);
  if (options_.clock_ticks <= 0) options_.clock_ticks = 100;
  if (options_.page_size <= 0) options_.page_size = ::sysconf(_SC_PAGESIZE);
  if (options_.page_size <= 0) options_.page_size = 4096;
}

ProcessScanner::~ProcessScanner() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

Result<std::vector<protocol::ProcessInfo>> ProcessScanner::Scan(const ProcessSelector& selector) {
  Result<std::vector<protocol::ProcessInfo>> result;
  if (root_fd_ < 0) {
    root_fd_ = ::open(options_.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) {
      result.err = Error("open " + options_.proc_root + ": " + std::strerror(errno));
      return result;
    }
  }
  ReadGlobals();
  own_loaded_ = false;
  // Sockets come and go between scans, and Parse adds to a table rather than replacing it, so old
  // entries have to go first.
  own_sockets_.Clear();
  netns_sockets_.clear();

  if (selector.PidsOnly()) {
    pids_ = selector.Pids();
  } else {
    ListPids(pids_);
  }
  for (std::int32_t pid : pids_) ScanOne(pid, selector, result.value);
  return result;
}

void ProcessScanner::ReadGlobals() {
  mem_total_ = 0;
  if (ReadFileAt(root_fd_, "meminfo", file_buf_) == 0) {
    mem_total_ = ParseMemTotal(file_buf_.View()).value_or(0);
  }
  uptime_ = 0;
  if (ReadFileAt(root_fd_, "uptime", file_buf_) == 0) {
    uptime_ = ParseUptime(file_buf_.View()).value_or(0);
  }
  // The boot time never changes; /proc/stat can be long on large machines.
  if (boot_time_ < 0 && ReadFileAt(root_fd_, "stat", file_buf_) == 0) {
    // A failed read or parse leaves -1, so the next scan tries again.
    boot_time_ = ParseBootTime(file_buf_.View()).value_or(-1);
  }
  char buf[128];
  // Copied because `buf` is local. It stays empty when the link cannot be read, which turns off
  // the lookup in other namespaces.
  own_netns_ = std::string(ReadLink(root_fd_, "self/ns/net", buf, sizeof buf));
}

void ProcessScanner::ListPids(std::vector<std::int32_t>& pids) {
  pids.clear();
  // A fresh descriptor is opened because closedir closes the one it was given; `root_fd_` must
  // stay open for later reads and scans.
  int fd = ::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    // Drops names such as "self" early, and also a leading minus, which from_chars would accept.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::int32_t pid = NumericName<std::int32_t>(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
}

bool ProcessScanner::ReadCmdline(std::int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/cmdline", pid);
  int err = ReadFileAt(root_fd_, path, cmdline_buf_);
  if (err != 0) {
    // Without this the command line of an earlier process could remain. An unreadable one counts
    // as empty and the process is still reported; only a vanished process gives false.
    cmdline_buf_.Clear();
    return !Vanished(err);
  }
  return true;
}

void ProcessScanner::ScanOne(std::int32_t pid, const ProcessSelector& selector,
                             std::vector<protocol::ProcessInfo>& out) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/stat", pid);
  if (ReadFileAt(root_fd_, path, stat_buf_) != 0) return;  // gone, or hidden from us
  auto st = ParseProcStat(stat_buf_.View());
  if (!st) return;

  bool selected = selector.SelectedByPid(pid);
  bool have_cmdline = false;
  // Points into `stat_buf_` and may move to `cmdline_buf_` below, so neither buffer may be
  // refilled with other text until the name is copied into `info`.
  std::string_view name = st->comm;
  if (name.size() == kCommMaxLength && (selected || selector.NeedsFullName(name))) {
    if (!ReadCmdline(pid)) return;
    have_cmdline = true;
    name = FullProcessName(name, cmdline_buf_.View());
  }
  bool vanished = false;
  bool have_joined = false;
  // Reads and joins the command line on the first call and returns the same text afterwards, so
  // the two rule passes and the report share one read. A vanished process is noted in a flag,
  // since the rules expect a view.
  auto cmdline = [&]() -> std::string_view {
    if (!have_cmdline) {
      vanished = !ReadCmdline(pid);
      have_cmdline = true;
    }
    if (!have_joined) {
      joined_.clear();
      AppendCmdline(cmdline_buf_.View(), joined_);
      have_joined = true;
    }
    return joined_;
  };
  // A rule may name the process as the kernel cut it (what `ps -e` shows) or in full.
  if (!selected) selected = selector.MatchesRules(name, cmdline);
  // The sizes differ only when the name was completed. A rule "kube-controller" then still finds
  // the process now named "kube-controller-manager".
  if (!selected && name.size() != st->comm.size()) {
    selected = selector.MatchesRules(st->comm, cmdline);
  }
  if (!selected) return;
  // A match by pid or by name alone may not have called this yet, and `joined_` would still hold
  // the text of an earlier process.
  cmdline();
  if (vanished) return;

  protocol::ProcessInfo info;
  info.PID = pid;
  info.Name = std::string(name);
  info.Cmdline = joined_;
  const double hz = static_cast<double>(options_.clock_ticks);
  // The share is an average over the life of the process. With 100 ticks per second, uptime
  // 10000.5 and starttime 500000, elapsed is 5000.5 s; 500 busy ticks are 5 s, which gives 0.1
  // percent. Elapsed is not positive when the uptime is unknown or the process started after it
  // was read.
  double elapsed = uptime_ - static_cast<double>(st->starttime) / hz;
  if (elapsed > 0) {
    double busy = static_cast<double>(st->utime + st->stime) / hz;
    info.CPUPercent = RoundHundredths(busy / elapsed * 100.0);
  }
  if (mem_total_ > 0 && st->rss > 0) {
    // 20000 pages of 4096 bytes are 81920000 bytes, or 1 percent of 8192000000.
    double rss = static_cast<double>(st->rss) * static_cast<double>(options_.page_size);
    info.MemoryPercent =
        static_cast<float>(RoundHundredths(rss / static_cast<double>(mem_total_) * 100.0));
  }
  info.Status = std::string(StatusName(st->state));
  if (boot_time_ >= 0) {
    // Milliseconds since the epoch. Multiplying before dividing keeps the part below a second: at
    // 100 ticks per second, 150 ticks give 1500 ms, not 1000.
    info.CreateTime =
        boot_time_ * 1000 + static_cast<std::int64_t>(st->starttime * 1000 / options_.clock_ticks);
  }
  // An emplaced empty list says there are no connections; when access is denied, Connections is
  // left untouched instead.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') {
    // A dead process holds no descriptors any more.
    info.Connections.emplace();
  } else if (ReadConnections(pid, info) == Outcome::kVanished) {
    return;
  }
  out.push_back(std::move(info));
}

ProcessScanner::Outcome ProcessScanner::ReadConnections(std::int32_t pid,
                                                        protocol::ProcessInfo& info) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/fd", pid);
  int fd = ::openat(root_fd_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Not ours to inspect: report the process without its sockets.
    return Vanished(errno) ? Outcome::kVanished : Outcome::kNoAccess;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return Outcome::kNoAccess;
  }
  socket_fds_.clear();
  // A socket link needs at most 29 bytes: "socket:[", 20 digits and "]". Longer links, such as
  // file paths, come back empty from ReadLink and count as no socket.
  char link[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::int64_t num = NumericName<std::int64_t>(e->d_name);
    if (num < 0) continue;
    // A descriptor closed in the meantime fails here and is left out.
    std::uint64_t inode = SocketInode(ReadLink(fd, e->d_name, link, sizeof link));
    if (inode != 0) socket_fds_.push_back({static_cast<std::uint32_t>(num), inode});
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes each pass below add its connections by descriptor
  // number.
  std::sort(socket_fds_.begin(), socket_fds_.end(),
            [](const SocketFd& a, const SocketFd& b) { return a.fd < b.fd; });

  auto& connections = info.Connections.emplace();
  if (socket_fds_.empty()) return Outcome::kReported;
  const SocketTable& own = OwnSockets();
  std::size_t unknown = 0;
  for (auto& s : socket_fds_) {
    if (const TcpSocket* sock = own.Find(s.inode)) {
      connections.push_back(MakeConnection(s.fd, *sock));
      // Zero marks the entry as done for the second pass; it cannot clash with a real one, as
      // inode 0 is not collected above.
      s.inode = 0;
    } else {
      ++unknown;
    }
  }
  // Sockets missing from our own tables are UNIX or UDP sockets, or TCP sockets
  // of another network namespace.
  if (unknown == 0) return Outcome::kReported;
  const SocketTable* other = NamespaceSockets(pid);
  if (other == nullptr) return Outcome::kReported;
  for (const auto& s : socket_fds_) {
    if (s.inode == 0) continue;
    if (const TcpSocket* sock = other->Find(s.inode)) {
      connections.push_back(MakeConnection(s.fd, *sock));
    }
  }
  return Outcome::kReported;
}

// Either file may be missing, for instance tcp6 without IPv6 support, and the other still counts.
// Reusing `file_buf_` is fine because the table keeps binary copies; Finish has to follow both
// Parse calls.
void ProcessScanner::LoadTables(const char* tcp_path, const char* tcp6_path, SocketTable& table) {
  if (ReadFileAt(root_fd_, tcp_path, file_buf_) == 0) table.Parse(file_buf_.View(), AF_INET);
  if (ReadFileAt(root_fd_, tcp6_path, file_buf_) == 0) table.Parse(file_buf_.View(), AF_INET6);
  table.Finish();
}

const SocketTable& ProcessScanner::OwnSockets() {
  if (!own_loaded_) {
    LoadTables("net/tcp", "net/tcp6", own_sockets_);
    own_loaded_ = true;
  }
  return own_sockets_;
}

const SocketTable* ProcessScanner::NamespaceSockets(std::int32_t pid) {
  // Without our own namespace there is nothing to compare with, so it could not be told whether
  // the process shares it.
  if (own_netns_.empty()) return nullptr;
  char path[48];
  char buf[128];
  std::snprintf(path, sizeof path, "%d/ns/net", pid);
  std::string_view ns = ReadLink(root_fd_, path, buf, sizeof buf);
  if (ns.empty() || ns == own_netns_) return nullptr;
  // Keyed by the link text, so processes sharing a namespace, such as those of one container,
  // share one table per scan.
  auto it = netns_sockets_.find(std::string(ns));
  if (it != netns_sockets_.end()) return &it->second;
  SocketTable& table = netns_sockets_[std::string(ns)];
  char tcp[48];
  char tcp6[48];
  // The net directory under a pid shows the sockets of that process's namespace, not of ours.
  std::snprintf(tcp, sizeof tcp, "%d/net/tcp", pid);
  std::snprintf(tcp6, sizeof tcp6, "%d/net/tcp6", pid);
  LoadTables(tcp, tcp6, table);
  return &table;
}

}  // namespace morla::agent
