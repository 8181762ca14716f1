/*
 * Builds the lines of an HTTP/1 answer head by appending to a string the caller owns, and sorts
 * connection errors. Status and header lines share the small helpers for numbers and values.
 * AppendHeaderLine does not check the name, so a handler's header has to pass Writable first. The
 * three peer tests widen step by step, each later one calling the one before it.
 */
#include "cli/server/http/wire.h"

#include <ctime>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "cli/server/http/context_state.h"

namespace morla::http {

namespace bhttp = boost::beast::http;

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second and thread.
std::string_view DateLine() {
  struct Cache {
    std::time_t second = -1;
    char text[64] = {};
    std::size_t size = 0;
  };
  // A cache per thread needs no lock. The returned view points into it, and its text changes when
  // the same thread formats a later second, so use or copy it before then.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size =
        std::strftime(cache.text, sizeof cache.text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits. They are written from the back, lowest digit first,
  // and the do-while makes 0 come out as "0" rather than nothing.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

void AppendHex(std::string& out, std::uint64_t v) {
  // Two hex digits per byte make 16, enough for the largest value; 255 gives "ff".
  char buf[2 * sizeof v];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

namespace {

// The standard reason of a code; empty when it has none.
std::string_view StandardReason(unsigned status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast names an unknown code with a placeholder in angle brackets, which must not reach the
  // status line.
  if (reason.empty() || reason.front() == '<') return {};
  return reason;
}

}  // namespace

void AppendStatusLine(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  AppendUnsigned(out, status);
  out += ' ';
  std::string_view reason = StandardReason(status);
  if (reason.empty()) {
    // For 299, which has no standard reason, the line reads "HTTP/1.1 299 status code 299".
    out += "status code ";
    AppendUnsigned(out, status);
  } else {
    out += reason;
  }
  out += "\r\n";
}

void AppendStatusLine(std::string& out, unsigned status, std::string_view unknown_reason) {
  out += "HTTP/1.1 ";
  AppendUnsigned(out, status);
  out += ' ';
  std::string_view reason = StandardReason(status);
  if (reason.empty()) {
    // An empty unknown_reason still leaves the space after the code, which the status line needs.
    AppendHeaderValue(out, unknown_reason);
  } else {
    out += reason;
  }
  out += "\r\n";
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // One bad byte fails the whole name, be it a space, a colon, a control byte or a non-ASCII byte:
  // "X-Id" passes, "X Id" does not.
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        token = true;
        break;
      default:
        break;
    }
    if (!token) return false;
  }
  return true;
}

// Header values never carry line breaks or NUL into the answer.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // Bytes are replaced one for one, so the length stays the same: CR LF becomes two spaces.
  for (char ch : v) out += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
}

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  AppendHeaderValue(out, value);
  out += "\r\n";
}

bool Writable(std::string_view name) {
  return ValidHeaderName(name) && !EqualsFold(name, "Content-Length") &&
         !EqualsFold(name, "Transfer-Encoding") && !EqualsFold(name, "Connection") &&
         !EqualsFold(name, "Date");
}

bool PeerClosed(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset;
}

bool PeerLeft(const boost::system::error_code& ec) {
  return PeerClosed(ec) || ec == bhttp::error::partial_message;
}

bool PeerGone(const boost::system::error_code& ec) {
  return PeerLeft(ec) || ec == boost::asio::error::broken_pipe ||
         ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor;
}

}  // namespace morla::http
