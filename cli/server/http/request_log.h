#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace morla::http {

// The request log line, one per request on standard output:
//
//   [HTTP] 2025/03/14 - 09:26:53 | 200 |     1.234567ms |       127.0.0.1 | GET      "/ping"
//
// followed by one "Error #NN: text" line per error the request recorded.
struct LogEntry {
  std::chrono::system_clock::time_point finished;
  unsigned status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip;
  std::string_view method;
  std::string_view path;       // decoded
  std::string_view raw_query;  // appended after "?" when not empty
  std::span<const std::string> errors;
};

// Appends the line (with its line feed and error lines) to `out`.
void AppendLogLine(std::string& out, const LogEntry& e, bool colors);

// Whether the log line carries terminal colours: standard output is a terminal
// and TERM is not "dumb". Decided once.
bool LogColors();

// A duration in the shortest unit form: "0s", "850ns", "1.5µs", "1.234567ms",
// "2.5s", "1m5s", "2h0m1s"; durations above a minute are cut to whole seconds.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// A text in double quotes with backslash escapes (\", \\, \n, \t, \x00, \u00a0, ...);
// printable characters outside ASCII stay as they are.
void AppendQuotedText(std::string& out, std::string_view s);

// "YYYY/MM/DD - HH:MM:SS" in local time (cached per second and thread).
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

// The IP address of an endpoint as text (IPv6 without brackets).
std::string IPText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace morla::http
