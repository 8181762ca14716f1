/*
 * Turns finished SQL statements and errors into coloured log text and writes it to a file
 * descriptor. Trace decides whether a statement deserves an entry, then joins its position,
 * duration, row count and the SQL with the arguments filled in by ExplainSQL. Trace and LayerError
 * both pass their text to Write, which puts the local time in front and ends the line.
 * WriteClientFault stands apart and builds an uncoloured line by itself.
 */
#include "pkg/db/console_log.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "pkg/logger/logger.h"
#include "pkg/logger/write.h"

namespace morla::db {
namespace {

// Terminal escape sequences; a style stays on until another sequence changes it, so coloured text
// has to be followed by kReset.
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kBlueBold = "\033[34;1m";
constexpr std::string_view kMagentaBold = "\033[35;1m";
constexpr std::string_view kRedBold = "\033[31;1m";

// width is a minimum: 7 with width 2 gives "07", while a longer number is kept whole.
void AppendPadded(std::string& out, long long v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string NowDateTime() {
  time_t now = time(nullptr);
  struct tm tm {};
  // localtime_r fills the caller's own struct, so threads logging at the same time do not share a
  // buffer.
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string Position(std::source_location where) {
  return logger::SourcePath(where.file_name()) + ":" + std::to_string(where.line());
}

// The length of the longest prefix of text of at most max bytes that does not
// end inside a UTF-8 sequence.
std::size_t Utf8Prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // The text is longer than max here, so text[max], the first byte to be dropped, can be read.
  std::size_t end = max;
  // Back over continuation bytes (10xxxxxx) to the start of the cut character;
  // a sequence is at most four bytes, so never more than three steps.
  for (int i = 0; i < 3 && end > 0; ++i) {
    // A first dropped byte that starts a character means the cut is clean. With 1023 letters, a
    // three-byte character and max 1024, text[1024] is a continuation byte, one step back finds
    // the lead byte, and the result is 1023.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) return max;  // not UTF-8 there
  return end;
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, double>) {
          char buf[32];
          // to_chars ignores the locale and gives a double its shortest exact form, so 1.5 stays
          // "1.5". It writes no terminating zero; r.ptr marks the end.
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string_view shown = x;
          // The cut comes before quotes are doubled, so the limit counts bytes of the value: 1100
          // single quotes are cut to 1024 and written as 2048.
          if (shown.size() > kMaxLoggedTextBytes) {
            shown = shown.substr(0, Utf8Prefix(shown, kMaxLoggedTextBytes));
          }
          out.push_back('\'');
          for (char c : shown) {
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
          }
          out.push_back('\'');
          if (shown.size() < x.size()) {
            out += "...[truncated, ";
            out += std::to_string(x.size());
            out += " bytes]";
          }
        } else {
          // The one type left for this branch is Time.
          CivilTime c = ToLocal(x);
          if (IsZero(c)) {
            out += "'0000-00-00 00:00:00'";
            return;
          }
          out.push_back('\'');
          AppendPadded(out, c.year, 4);
          out.push_back('-');
          AppendPadded(out, c.month, 2);
          out.push_back('-');
          AppendPadded(out, c.day, 2);
          out.push_back(' ');
          AppendPadded(out, c.hour, 2);
          out.push_back(':');
          AppendPadded(out, c.minute, 2);
          out.push_back(':');
          AppendPadded(out, c.second, 2);
          out.push_back('.');
          // Division drops the rest of the millisecond: 89999 microseconds are written as "089".
          AppendPadded(out, c.microsecond / 1000, 3);
          out.push_back('\'');
        }
      },
      v);
}

std::string Milliseconds(std::chrono::nanoseconds elapsed) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(elapsed.count()) / 1e6);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string ExplainSQL(std::string_view sql, const Args& args) {
  std::string out;
  // Sixteen bytes per argument is only a first guess; the string grows when values are longer.
  out.reserve(sql.size() + 16 * args.size());
  std::size_t next = 0;
  // The quote character that opened the current quoted part, or 0 outside quotes.
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out.push_back(c);
      // A backslash takes the next character with it, so an escaped quote does not end the text;
      // inside backticks it is an ordinary character. A doubled quote needs no case: it closes the
      // part and opens it again at once.
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out.push_back(sql[++i]);
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?' && next < args.size()) {
      AppendValue(out, args[next++]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ConsoleLog::Trace(std::source_location where, std::chrono::nanoseconds elapsed,
                       std::int64_t rows, std::string_view sql, const Args& args,
                       const Error& err) const {
  // A threshold of zero or less turns slow entries off. A failed statement is not treated as slow,
  // so it gets the error layout however long it ran.
  bool slow = !err && slow_threshold_.count() > 0 && elapsed > slow_threshold_;
  if (!err && !slow) return;
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string entry;
  if (err) {
    entry.append(kRedBold).append(Position(where)).append(" ");
    entry.append(kMagentaBold).append(err.Text()).append("\n").append(kReset);
    entry.append(kYellow).append("[").append(Milliseconds(elapsed)).append("ms] ");
    entry.append(kBlueBold).append("[rows:").append(rows_text).append("]").append(kReset);
    entry.append(" ").append(ExplainSQL(sql, args));
  } else {
    entry.append(kGreen).append(Position(where)).append(" ");
    entry.append(kYellow).append("SLOW SQL >= ");
    entry.append(std::to_string(slow_threshold_.count())).append("ms\n").append(kReset);
    entry.append(kRedBold).append("[").append(Milliseconds(elapsed)).append("ms] ");
    // kYellow changes only the colour, so the bold set by kRedBold lasts until the reset.
    entry.append(kYellow).append("[rows:").append(rows_text).append("]");
    entry.append(kMagenta).append(" ").append(ExplainSQL(sql, args)).append(kReset);
  }
  Write(std::move(entry));
}

void ConsoleLog::LayerError(std::source_location where, std::string_view message) const {
  std::string entry;
  entry.append(kMagenta).append(Position(where)).append("\n").append(kReset);
  entry.append(kRed).append("[error] ").append(kReset).append(message);
  Write(std::move(entry));
}

void ConsoleLog::Write(std::string entry) const {
  std::string line = "\r\n" + NowDateTime() + " " + entry;
  // An entry may end in a colour reset or a plain message, so the newline is added only where it
  // is missing.
  if (line.back() != '\n') line.push_back('\n');
  logger::WriteWhole(fd_, line);
}

void WriteClientFault(int fd, std::source_location where, std::string_view message) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "[mysql] " + NowDateTime() + " " + std::string(file) + ":" +
                     std::to_string(where.line()) + ": " + std::string(message) + "\n";
  logger::WriteWhole(fd, line);
}

}  // namespace morla::db
