#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morla::agent {

// The machine's host name as uname reports it.
std::string HostName();

// The architecture in the short form operators know from release files:
// x86_64 → "amd64", aarch64 → "arm64", i686 → "386", armv7l → "arm"; other
// machine names (ppc64le, s390x, riscv64, ...) are passed on as they are.
std::string ArchName(std::string_view machine);
// ArchName of this machine.
std::string MachineArch();

// Processors online.
std::int64_t CpuCount();

// The one-minute load average times 100 (0.52 → 52), read from <proc_root>/loadavg;
// -1 when it cannot be read.
std::int64_t LoadTimes100(const std::string& proc_root);

}  // namespace morla::agent
