#pragma once

// The scans the topology benchmarks simulate: host i of a cluster of n answers with 50
// processes of 20 sockets, a quarter ESTABLISHED towards other hosts of the cluster (half
// of them to a port one of that host's processes holds), a quarter ESTABLISHED towards
// addresses outside it, the rest LISTEN or TIME_WAIT.

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/protocol/scan.h"

namespace morla::bench {

inline constexpr int kProcesses = 50;
inline constexpr int kSockets = 20;

// The i-th simulated host: 127.1.x.y, never 127.0.0.1 where the server listens.
inline std::string HostIP(int i) {
  return "127.1." + std::to_string((i + 2) / 250) + "." + std::to_string((i + 2) % 250 + 1);
}

inline protocol::ScanResponse SimulatedScan(int host, int hosts) {
  protocol::ScanResponse r;
  r.Processes.emplace();
  unsigned seed = static_cast<unsigned>(host) * 2654435761u + 1;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int p = 0; p < kProcesses; ++p) {
    protocol::ProcessInfo proc;
    proc.PID = 1000 + p;
    proc.Name =
        p % 7 == 0 ? "a-rather-long-process-name-" + std::to_string(p) : "svc-" + std::to_string(p);
    proc.Cmdline = "/usr/local/bin/" + proc.Name + " --config /etc/" + proc.Name + ".yaml";
    proc.CPUPercent = 0.25 * p;
    proc.MemoryPercent = 0.5f;
    proc.Status = "S";
    proc.CreateTime = 1700000000000 + p;
    proc.Connections.emplace();
    for (int s = 0; s < kSockets; ++s) {
      protocol::ConnectionInfo c;
      c.FD = static_cast<std::uint32_t>(3 + s);
      c.Family = 2;
      c.Type = 1;
      c.Laddr = {HostIP(host), static_cast<std::uint32_t>(20000 + p * kSockets + s)};
      unsigned kind = next() % 8;
      if (kind < 2 && hosts > 1) {
        int other = static_cast<int>(next() % static_cast<unsigned>(hosts));
        if (other == host) other = (other + 1) % hosts;
        std::uint32_t port = next() % 2 ? static_cast<std::uint32_t>(20000 + next() % 1000)
                                        : static_cast<std::uint32_t>(40000 + next() % 20000);
        c.Raddr = {HostIP(other), port};
        c.Status = "ESTABLISHED";
      } else if (kind < 4) {
        c.Status = "LISTEN";
      } else if (kind < 6) {
        c.Raddr = {"10.9.8." + std::to_string(next() % 250), 443};
        c.Status = "ESTABLISHED";
      } else {
        c.Raddr = {"10.9.8." + std::to_string(next() % 250), 443};
        c.Status = "TIME_WAIT";
      }
      proc.Connections->push_back(std::move(c));
    }
    r.Processes->push_back(std::move(proc));
  }
  return r;
}

}  // namespace morla::bench
