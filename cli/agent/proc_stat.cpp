/*
 * Turns the text of several /proc files into numbers, names and command lines without opening a
 * file itself. The parsers move a pointer across the text with NextNumber and SkipField, which
 * stop at the end of the view, so the input needs no terminating NUL. Text that lacks a needed
 * field gives nullopt. The process names returned are views into the caller's text, which must
 * outlive them.
 */
#include "cli/agent/proc_stat.h"

#include <charconv>

namespace morla::agent {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Moves past blanks and one number; false when there is no number.
template <class T>
bool NextNumber(const char*& p, const char* end, T& out) {
  while (p < end && IsBlank(*p)) ++p;
  // from_chars skips no blanks itself, hence the loop above, and stops at the first character that
  // is not part of the number, so " 8000000 kB" gives 8000000.
  auto [next, ec] = std::from_chars(p, end, out);
  if (ec != std::errc()) return false;
  p = next;
  return true;
}

bool SkipField(const char*& p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  if (p == end) return false;
  while (p < end && !IsBlank(*p)) ++p;
  return true;
}

// The value of a "Key: value" or "key value" line, or an empty view.
std::string_view LineValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // The character after the key must end it, so MemTotal does not match "MemTotalX: 5 kB". The
    // strict size test keeps that character inside the line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (IsBlank(line[key.size()]) || line[key.size()] == ':')) {
      return line.substr(key.size() + 1);
    }
    pos = eol + 1;
  }
  return {};
}

std::optional<double> FirstDouble(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  double v = 0;
  if (!NextNumber(p, end, v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  // A last ')' ahead of the first '(' would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  const char* p = text.data() + close + 1;
  const char* end = text.data() + text.size();
  while (p < end && IsBlank(*p)) ++p;
  if (p == end) return std::nullopt;
  st.state = *p++;
  // Field 3 was the state; utime and stime are fields 14 and 15, starttime 22, rss 24.
  for (int field = 4; field <= 13; ++field) {
    if (!SkipField(p, end)) return std::nullopt;
  }
  // Skipping fields 4 to 13 leaves `p` just before utime. The fields have to be taken in file
  // order, as `p` only moves forward.
  if (!NextNumber(p, end, st.utime) || !NextNumber(p, end, st.stime)) return std::nullopt;
  for (int field = 16; field <= 21; ++field) {
    if (!SkipField(p, end)) return std::nullopt;
  }
  if (!NextNumber(p, end, st.starttime)) return std::nullopt;
  // Field 23 lies between starttime and rss and is passed over.
  if (!SkipField(p, end) || !NextNumber(p, end, st.rss)) return std::nullopt;
  return st;
}

std::string_view StatusName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'K':
      return "wake-kill";
    case 'W':
      return "waking";
    case 'P':
      return "parked";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo) {
  std::string_view value = LineValue(meminfo, "MemTotal");
  const char* p = value.data();
  const char* end = p + value.size();
  std::uint64_t kib = 0;
  if (value.empty() || !NextNumber(p, end, kib)) return std::nullopt;
  // The kB of meminfo means 1024 bytes: 8000000 kB gives 8192000000.
  return kib * 1024;
}

std::optional<std::int64_t> ParseBootTime(std::string_view stat) {
  std::string_view value = LineValue(stat, "btime");
  const char* p = value.data();
  const char* end = p + value.size();
  std::int64_t btime = 0;
  if (value.empty() || !NextNumber(p, end, btime)) return std::nullopt;
  return btime;
}

std::optional<double> ParseUptime(std::string_view uptime) { return FirstDouble(uptime); }

std::optional<double> ParseLoadAverage(std::string_view loadavg) { return FirstDouble(loadavg); }

void AppendCmdline(std::string_view raw, std::string& out) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // Only the appended part is rewritten; what `out` held before stays as it was. With the trailing
  // NULs gone no blank is added at the end, while an empty argument in the middle still shows as
  // two blanks in a row.
  std::size_t start = out.size();
  out.append(raw);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\0') out[i] = ' ';
  }
}

std::string_view FullProcessName(std::string_view comm, std::string_view raw_cmdline) {
  if (comm.size() != kCommMaxLength) return comm;
  std::string_view arg0 = raw_cmdline.substr(0, raw_cmdline.find('\0'));
  // A process that rewrote its title may hold everything in one blank-separated argument.
  if (arg0.size() == raw_cmdline.size()) arg0 = arg0.substr(0, arg0.find(' '));
  // The directory is removed after the cut at the blank, so a slash in a later argument of a
  // rewritten title is not taken for part of the path. "/usr/bin/kube-controller-manager" becomes
  // "kube-controller-manager", which continues the 15-byte "kube-controller".
  std::size_t slash = arg0.rfind('/');
  if (slash != std::string_view::npos) arg0.remove_prefix(slash + 1);
  if (arg0.size() > comm.size() && arg0.substr(0, comm.size()) == comm) return arg0;
  return comm;
}

}  // namespace morla::agent
