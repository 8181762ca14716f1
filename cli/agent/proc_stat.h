#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morla::agent {

// The fields of /proc/PID/stat that a scan reports.
struct ProcStat {
  std::string_view comm;  // points into the parsed text
  char state = '?';
  std::uint64_t utime = 0;      // clock ticks in user mode
  std::uint64_t stime = 0;      // clock ticks in kernel mode
  std::uint64_t starttime = 0;  // clock ticks after boot
  std::int64_t rss = 0;         // resident pages
};

// Parses the text of /proc/PID/stat. The name sits in parentheses and may
// itself hold blanks and parentheses, so it ends at the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The word for a state letter of /proc/PID/stat: "running", "sleeping",
// "disk-sleep", "stopped", "tracing-stop", "zombie", "dead", "idle", ...
std::string_view StatusName(char state);

// MemTotal of /proc/meminfo in bytes; nullopt when the line is missing.
std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo);
// btime of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::int64_t> ParseBootTime(std::string_view stat);
// The first number of /proc/uptime: seconds since boot.
std::optional<double> ParseUptime(std::string_view uptime);
// The first number of /proc/loadavg: the one-minute load average.
std::optional<double> ParseLoadAverage(std::string_view loadavg);

// Appends the NUL-separated arguments of /proc/PID/cmdline joined by blanks.
void AppendCmdline(std::string_view raw, std::string& out);

// The kernel keeps only the first 15 bytes of a process name. When `comm` has
// that length and the base name of the first argument begins with it, the base
// name is the full name; otherwise `comm` is.
std::string_view FullProcessName(std::string_view comm, std::string_view raw_cmdline);
inline constexpr std::size_t kCommMaxLength = 15;

}  // namespace morla::agent
