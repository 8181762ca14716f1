/*
 * Formats one finished request as a fixed-column text line, plain or with terminal colours, and
 * supplies the pieces it is built from. The line builder appends time, status, latency, client
 * address, method and quoted target in that order, then the numbered errors. The helpers append to
 * the caller's string, so a line grows in one buffer. The only state kept between calls is the
 * colour decision, made once per process, and a per-thread cache of the last formatted second.
 */
#include "cli/server/http/request_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/asio/ip/address.hpp>

#include "pkg/text/printable.h"
#include "pkg/text/utf8.h"

namespace morla::http {
namespace {

constexpr std::string_view kReset = "\033[0m";

std::string_view StatusColor(unsigned status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  // Reached by 500 and above, and also by anything below 200, so a status of 101 is coloured like
  // a server error.
  return "\033[97;41m";
}

std::string_view MethodColor(std::string_view m) {
  if (m == "GET") return "\033[97;44m";
  if (m == "POST") return "\033[97;46m";
  if (m == "PUT") return "\033[90;43m";
  if (m == "DELETE") return "\033[97;41m";
  if (m == "PATCH") return "\033[97;42m";
  if (m == "HEAD") return "\033[97;45m";
  if (m == "OPTIONS") return "\033[90;47m";
  // An unlisted method gets the reset sequence, which leaves it in the terminal's default colours.
  return kReset;
}

// Number of code points in UTF-8 text (continuation bytes do not count).
std::size_t Columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  // Width is counted in code points because the micro sign takes two bytes: "1.5µs" is six bytes
  // but five columns, so a width of 13 adds eight spaces. Text wider than the column is kept
  // whole.
  std::size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  std::size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// Appends v / 10^prec with trailing fractional zeros removed ("1.5", "1").
void AppendFrac(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  std::uint64_t frac = v % scale;
  // A whole number ends here, before the decimal point is written.
  if (frac == 0) return;
  char digits[24];
  int n = prec;
  // Filling from the right keeps the leading zeros of the fraction: v = 1050 with prec = 3 gives
  // whole part 1 and digits "050", which the trim below shortens to "05", for "1.05".
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

bool LogColors() {
  static const bool colors = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
  }();
  return colors;
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  // For 65.3 seconds this drops 300,000,000 ns and leaves exactly 65 seconds, printed as "1m5s".
  // Exactly one minute has no fraction to drop, so the strict comparison suffices.
  if (ns > 60'000'000'000LL) ns -= ns % 1'000'000'000LL;  // above a minute: whole seconds
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  auto u = static_cast<std::uint64_t>(ns);
  if (u == 0) {
    out += "0s";
    return;
  }
  if (u < 1'000) {
    AppendUint(out, u);
    out += "ns";
    return;
  }
  if (u < 1'000'000) {
    AppendFrac(out, u, 3);
    out += "\u00b5s";
    return;
  }
  if (u < 1'000'000'000) {
    AppendFrac(out, u, 6);
    out += "ms";
    return;
  }
  // Hours and minutes are peeled off in turn, leaving under a minute in u. For 7201 s that is 2
  // hours, 0 minutes and 1 s; the zero minutes are still written because hours are present, giving
  // "2h0m1s".
  std::uint64_t hours = u / 3'600'000'000'000ULL;
  u -= hours * 3'600'000'000'000ULL;
  std::uint64_t minutes = u / 60'000'000'000ULL;
  u -= minutes * 60'000'000'000ULL;
  if (hours > 0) {
    AppendUint(out, hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    AppendUint(out, minutes);
    out += 'm';
  }
  AppendFrac(out, u, 9);
  out += 's';
}

void AppendQuotedText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    // Plain ASCII is handled without decoding; only the quote and the backslash need a prefix
    // here.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    const text::Rune rune = text::DecodeAt(s, 0);
    const char32_t r = rune.value;
    const std::size_t len = rune.size;
    // Just one byte is escaped and skipped after a decoding failure, so valid characters that
    // follow it are still recognised. The byte 0xFF becomes \xff.
    if (r == text::kInvalid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      s.remove_prefix(1);
      continue;
    }
    if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
    } else if (text::IsPrintable(r)) {
      out.append(s.data(), len);
    } else {
      char buf[16];
      if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    }
    s.remove_prefix(len);
  }
  out += '"';
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  // One cache per thread needs no locking. Time zone conversion and formatting run again only when
  // the second differs from the last one this thread formatted.
  thread_local Cache cache;
  std::time_t sec = std::chrono::system_clock::to_time_t(t);
  if (sec != cache.second) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d - %H:%M:%S", &tm);
    cache.second = sec;
  }
  out.append(cache.text, cache.size);
}

void AppendLogLine(std::string& out, const LogEntry& e, bool colors) {
  out += "[HTTP] ";
  AppendLogTime(out, e.finished);
  char status[8];
  // Right-aligned to three columns, so a status of 5 still lines up with 200.
  int n = std::snprintf(status, sizeof status, "%3u", e.status);
  if (colors) {
    out += " |";
    out += StatusColor(e.status);
    out += ' ';
    out.append(status, static_cast<std::size_t>(n));
    out += ' ';
    out += kReset;
    out += "| ";
  } else {
    out += " | ";
    out.append(status, static_cast<std::size_t>(n));
    out += " | ";
  }
  std::string latency;
  AppendDuration(latency, e.latency);
  PadLeft(out, latency, 13);
  out += " | ";
  PadLeft(out, e.client_ip, 15);
  if (colors) {
    out += " |";
    out += MethodColor(e.method);
    out += ' ';
    PadRight(out, e.method, 7);
    out += ' ';
    out += kReset;
    out += ' ';
  } else {
    out += " | ";
    PadRight(out, e.method, 7);
    // Two spaces here match the two that surround the reset sequence in the coloured form, so both
    // forms have the same visible layout.
    out += "  ";
  }
  if (e.raw_query.empty()) {
    AppendQuotedText(out, e.path);
  } else {
    // Path and query are joined before quoting, so one pair of quotes encloses both and the query
    // is escaped like the path.
    std::string full(e.path);
    full += '?';
    full += e.raw_query;
    AppendQuotedText(out, full);
  }
  out += '\n';
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
    out += num;
    out += e.errors[i];
    out += '\n';
  }
}

std::string IPText(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace morla::http
