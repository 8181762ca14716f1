#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/errors/error.h"

namespace morla::logger {

// Level numbers as written in the configuration's `log.level`.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Where log lines go; an empty Output means standard output. Only code sets
// Output (a file descriptor), the configuration file never does.
struct LoggerConfig {
  std::string Level;
  int Output = -1;

  bool operator==(const LoggerConfig&) const = default;
};

Level ParseLogLevel(std::string_view word);

// Creates the process logger and redirects the standard logging channel into it.
void Init(const LoggerConfig& config);

// Messages logged together with an error end in ": " and get the error's text appended.
void Info(std::string_view message, std::source_location loc = std::source_location::current());
void Warn(std::string_view message, std::source_location loc = std::source_location::current());
void Error(std::string_view message, std::source_location loc = std::source_location::current());
void Error(std::string_view message, std::string_view err,
           std::source_location loc = std::source_location::current());
void Error(std::string_view message, const morla::Error& err,
           std::source_location loc = std::source_location::current());
[[noreturn]] void Fatal(std::string_view message, std::string_view err,
                        std::source_location loc = std::source_location::current());

// A format text that remembers where it was written, so that Debugf can be variadic.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location l = std::source_location::current())
      : fmt(text), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

// Formats %s (text), %d (integer), %v (any value; an Error's text), %q (quoted text), %%.
template <class T>
std::string ToText(const T& v) {
  if constexpr (std::is_same_v<T, morla::Error>) {
    return v.Text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    return std::string(std::string_view(v));
  }
}
std::string Sprintf(std::string_view fmt, const std::string* args, std::size_t count);
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string texts[sizeof...(A) + 1] = {ToText(args)...};
  return Sprintf(fmt, static_cast<const std::string*>(texts), sizeof...(A));
}

void DebugLine(std::string_view message, std::source_location loc);
bool DebugEnabled();
template <class... A>
void Debugf(Format format, const A&... args) {
  if (!DebugEnabled()) return;
  DebugLine(Sprintf(format.fmt, args...), format.loc);
}

// The process's standard logging channel. Before Init: "YYYY/MM/DD HH:MM:SS message"
// on standard error. After Init: an info record of the logger (one trailing line feed
// removed), with the caller's position as its source.
void StdPrint(std::string_view message, std::source_location loc = std::source_location::current());
// Writes the message through the channel, then exits with status 1.
[[noreturn]] void StdFatal(std::string_view message,
                           std::source_location loc = std::source_location::current());

// "YYYY/MM/DD HH:MM:SS" of the current local time, for the lines that other
// modules write straight to standard error.
std::string StdDateTime();

// Renders one value of a record line: bare, or in double quotes with backslash escapes
// when it is empty or holds a space, '=', '"', a control character, a non-printable or
// space character outside ASCII, or bytes that are not valid UTF-8.
std::string RenderValue(std::string_view value);
// The text in double quotes with backslash escapes (the %q form).
std::string Quote(std::string_view value);

// The full path of a source file as std::source_location names it (which may be relative
// to the build directory): the source root followed by the file's path from the root.
std::string SourcePath(std::string_view file);

}  // namespace morla::logger
