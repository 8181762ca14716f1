/*
 * Turns log calls into single text lines and writes them to one file descriptor. The public
 * functions pass their message and the caller's position to Write, which drops records below the
 * level, builds the line in one string and hands it to WriteWhole. Level and descriptor live in
 * one process-wide object that Init fills in; before that, the defaults are info and standard
 * output. StdPrint is the exception, as it writes dated lines to standard error until Init has
 * run. The fatal variants log first and then end the process with status 1.
 */
#include "pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/logger/clock.h"
#include "pkg/logger/value.h"
#include "pkg/logger/write.h"

#ifndef MORLA_SOURCE_ROOT
// When the build gives no root, SourceRoot derives one from the path of this source file.
#define MORLA_SOURCE_ROOT ""
#endif

namespace morla::logger {
namespace {

// The process logger. Settings are written by Init before other threads log and are
// only read afterwards; they are atomics so that tests may re-initialise between cases.
struct GlobalLogger {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> fd{STDOUT_FILENO};
  // Read by StdPrint to choose between its two forms. The other functions log with the defaults
  // above even before Init.
  std::atomic<bool> initialized{false};
};

GlobalLogger& Global() {
  static GlobalLogger* logger = new GlobalLogger();  // never destroyed: logging works until exit
  return *logger;
}

// The source root: the directory that holds pkg/ and cli/, three levels above this file.
std::string_view SourceRoot() {
  // Computed once, on the first call. The result ends in a slash unless it is empty, so a prefix
  // match stops at a directory boundary: /w/app/ does not match /w/app2/x.cpp.
  static const std::string root = [] {
    std::string configured = MORLA_SOURCE_ROOT;
    if (!configured.empty()) {
      if (configured.back() != '/') configured.push_back('/');
      return configured;
    }
    std::string self = std::source_location::current().file_name();
    // For /w/pkg/logger/logger.cpp the steps give /w/pkg/logger, /w/pkg and /w, so the root is
    // /w/. For pkg/logger/logger.cpp the third step finds no slash, and the empty result means
    // there is no known root.
    for (int up = 0; up < 3; ++up) {
      const auto slash = self.find_last_of('/');
      self = slash == std::string::npos ? std::string() : self.substr(0, slash);
    }
    return self.empty() ? self : self + "/";
  }();
  return root;
}

// Returns a view into the argument, so the result lives no longer than the text passed in.
// ../../pkg/a.cpp becomes pkg/a.cpp.
std::string_view RelativeSource(std::string_view file) {
  const std::string_view root = SourceRoot();
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
    return file;
  }
  // Compiled with a path relative to the build directory (ccache's base_dir rewrites them so):
  // drop the leading "../" and "./" steps, which leaves the path from the source root.
  while (true) {
    if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else {
      return file;
    }
  }
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Higher numbers are more severe: at warn (4), error (8) passes and info (0) does not.
bool Enabled(Level level) {
  return static_cast<int>(level) >= Global().level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message, const std::source_location& loc) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + message.size());
  line += "time=";
  AppendRecordTime(line);
  line += " level=";
  line += LevelName(level);
  line += " source=";
  // The leading space is part of the record format and makes the value one that has to be quoted.
  std::string source = " ";
  source += RelativeSource(loc.file_name());
  source += ':';
  source += std::to_string(loc.line());
  AppendValue(line, source);
  line += " msg=";
  AppendValue(line, message);
  line += '\n';
  WriteWhole(Global().fd.load(std::memory_order_relaxed), line);
}

// _Exit does not flush stdio buffers, so that is done first or buffered output would be lost.
[[noreturn]] void ExitProcess(int status) {
  // Other threads may still be running; leave without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

// The match is exact and case-sensitive. An empty or unknown word gives info and no error.
Level ParseLogLevel(std::string_view word) {
  if (word == "debug") return Level::kDebug;
  if (word == "info") return Level::kInfo;
  if (word == "warn") return Level::kWarn;
  if (word == "error") return Level::kError;
  return Level::kInfo;
}

// The zone is reloaded first so that no thread goes on using a time text cached under the old TZ.
// SourceRoot is called to compute the root now and not during the first record. The initialized
// flag is stored last, with release order: a thread that sees it set through the acquire load in
// StdPrint also sees the new level and descriptor.
void Init(const LoggerConfig& config) {
  ReloadTimeZone();
  SourceRoot();
  GlobalLogger& g = Global();
  g.level.store(static_cast<int>(ParseLogLevel(config.Level)), std::memory_order_relaxed);
  g.fd.store(config.Output >= 0 ? config.Output : STDOUT_FILENO, std::memory_order_relaxed);
  g.initialized.store(true, std::memory_order_release);
}

void Info(std::string_view message, std::source_location loc) { Write(Level::kInfo, message, loc); }

void Warn(std::string_view message, std::source_location loc) { Write(Level::kWarn, message, loc); }

void Error(std::string_view message, std::source_location loc) {
  Write(Level::kError, message, loc);
}

// The level is checked here as well as in Write, so a dropped record does not pay for joining the
// two texts.
void Error(std::string_view message, std::string_view err, std::source_location loc) {
  if (!Enabled(Level::kError)) return;
  std::string text(message);
  text += err;
  Write(Level::kError, text, loc);
}

void Error(std::string_view message, const morla::Error& err, std::source_location loc) {
  // loc is passed on explicitly; the default argument would name this line and not the caller's.
  Error(message, std::string_view(err.Text()), loc);
}

// Error is the highest level, so no configured level suppresses this record.
void Fatal(std::string_view message, std::string_view err, std::source_location loc) {
  Error(message, err, loc);
  ExitProcess(1);
}

bool DebugEnabled() { return Enabled(Level::kDebug); }

void DebugLine(std::string_view message, std::source_location loc) {
  Write(Level::kDebug, message, loc);
}

void StdPrint(std::string_view message, std::source_location loc) {
  // One line feed is removed, since both branches end the line themselves. In "s\n\n" the first
  // line feed stays in the message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (Global().initialized.load(std::memory_order_acquire)) {
    Write(Level::kInfo, message, loc);
    return;
  }
  std::string line = LocalDateTime();
  line += ' ';
  line += message;
  line += '\n';
  WriteWhole(STDERR_FILENO, line);
}

// Exits even when the level is warn or error and the info record is dropped.
void StdFatal(std::string_view message, std::source_location loc) {
  StdPrint(message, loc);
  ExitProcess(1);
}

// With the root /w/, both ../pkg/a.cpp and /w/pkg/a.cpp give /w/pkg/a.cpp. With an empty root the
// relative path is returned.
std::string SourcePath(std::string_view file) {
  return std::string(SourceRoot()) + std::string(RelativeSource(file));
}

std::string StdDateTime() { return LocalDateTime(); }

}  // namespace morla::logger
