// libbacktrace gives the stack with function names, files and lines.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "cli/server/http/recovery.h"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cli/server/http/context_state.h"
#include "cli/server/http/mode.h"
#include "cli/server/http/request_log.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/stack_trace.h"
#include "pkg/logger/write.h"

namespace morla::http {
namespace {

// Compares against portable error conditions, so a system-category code such as EPIPE matches
// through its category's mapping.
bool IsPeerGone(const std::error_code& ec) {
  return ec == std::errc::broken_pipe || ec == std::errc::connection_reset;
}

bool IsPeerGone(const boost::system::error_code& ec) {
  return ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset;
}

// Turns a mangled type name into readable C++ form, or returns it unchanged when demangling fails.
// The runtime allocates the result with malloc, which is why it is released with free; a null
// result is harmless there.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

// The masked headers' names as the report writes them, whatever case the
// client used; empty for a header shown as sent.
std::string_view SecretName(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (EqualsFold(name, secret)) return secret;
  }
  return {};
}

}  // namespace

Panic DescribeCurrentException() {
  Panic p;
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type. With no
    // exception in flight, this statement terminates the program. The two system_error clauses
    // must stay ahead of std::exception, their base, or the error code would be lost and a
    // vanished peer would look like an ordinary failure.
    throw;
  } catch (const boost::system::system_error& e) {
    p.value = e.what();
    p.broken_pipe = IsPeerGone(e.code());
  } catch (const std::system_error& e) {
    p.value = e.what();
    p.broken_pipe = IsPeerGone(e.code());
  } catch (const std::exception& e) {
    p.value = e.what();
  } catch (...) {
    // An object not derived from std::exception has no what(), so its type name is the only
    // description available.
    std::type_info* t = abi::__cxa_current_exception_type();
    p.value = "exception of type " + (t != nullptr ? Demangle(t->name()) : std::string("unknown"));
  }
  return p;
}

std::string DumpHead(const boost::beast::http::request_header<>& head) {
  std::string out;
  out += head.method_string();
  out += ' ';
  out += head.target();
  // Beast stores the version as ten times the major number plus the minor, so 10 means HTTP/1.0.
  // Other values are printed as HTTP/1.1.
  out += head.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& f : head) {
    // The check runs for each field in turn, so a repeated credential header gives one masked line
    // per occurrence.
    if (std::string_view secret = SecretName(f.name_string()); !secret.empty()) {
      out += secret;
      out += ": *";
    } else {
      out += f.name_string();
      out += ": ";
      out += f.value();
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

// The report block; `stack` is left out of broken-pipe reports.
std::string PanicBlock(const boost::beast::http::request_header<>* head, const Panic& panic,
                       std::chrono::system_clock::time_point when, std::string_view stack) {
  std::string block = "\n\n\033[31m";
  block += logger::StdDateTime();
  block += ' ';
  std::string head_text = head != nullptr ? DumpHead(*head) : std::string();
  // A lost connection gets the short form: error text and head, in either mode. Other panics get
  // the timestamped form, where the head depends on the mode.
  if (panic.broken_pipe) {
    block += panic.value;
    block += '\n';
    block += head_text;
  } else {
    block += "[Recovery] ";
    AppendLogTime(block, when);
    block += " panic recovered:\n";
    if (!ReleaseMode()) {
      block += head_text;
      block += '\n';
    }
    block += panic.value;
    block += '\n';
    block += stack;
  }
  block += "\033[0m\n";
  return block;
}

}  // namespace

void ReportPanic(const boost::beast::http::request_header<>* head, const Panic& panic) {
  const auto when = std::chrono::system_clock::now();
  // The broken-pipe form has no place for a stack, so the cost of producing one is skipped.
  const std::string stack = panic.broken_pipe ? std::string() : logger::StackTraceText();
  logger::WriteWhole(STDERR_FILENO, PanicBlock(head, panic, when, stack));
}

// The panic is taken by value so that the coroutine frame owns it across the suspension below.
boost::asio::awaitable<void> ReportPanicAsync(const boost::beast::http::request_header<>* head,
                                              Panic panic) {
  // Taken before the suspension, so the time after "[Recovery]" tells when the panic was reported,
  // not when its stack finished rendering.
  const auto when = std::chrono::system_clock::now();
  std::string stack;
  if (!panic.broken_pipe) stack = co_await logger::StackTraceTextAsync();
  logger::WriteWhole(STDERR_FILENO, PanicBlock(head, panic, when, stack));
}

}  // namespace morla::http
