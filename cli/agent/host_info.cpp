/*
 * Gathers facts about the host from uname, sysconf and the loadavg file, and turns a failure into
 * a plain value: an empty string, one processor or a load of -1.
 */
#include "cli/agent/host_info.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

#include "cli/agent/proc_file.h"
#include "cli/agent/proc_stat.h"

namespace morla::agent {

std::string HostName() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

std::string ArchName(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  // The name arm64 was matched above, so it does not reach this prefix test; armv6l and armv7l do.
  if (machine.substr(0, 3) == "arm") return "arm";
  return std::string(machine);
}

std::string MachineArch() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return ArchName(u.machine);
}

std::int64_t CpuCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

std::int64_t LoadTimes100(const std::string& proc_root) {
  ReadBuffer buf;
  std::string path = proc_root + "/loadavg";
  if (ReadFileAt(AT_FDCWD, path.c_str(), buf) != 0) return -1;
  auto load = ParseLoadAverage(buf.View());
  if (!load) return -1;
  // Rounds because a product can fall just short: 0.29 * 100.0 is slightly below 29 and would
  // truncate to 28.
  return std::llround(*load * 100.0);
}

}  // namespace morla::agent
