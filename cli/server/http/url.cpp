/*
 * Splits a request target into raw path and raw query, decodes percent escapes, looks up query
 * values, and escapes and normalises paths. The splitter leaves its parts encoded; a query is cut
 * into pairs before keys and values are decoded, so an encoded '&' or '=' cannot split a pair. The
 * parts are views into the target, which must outlive them.
 */
#include "cli/server/http/url.h"

#include <vector>

namespace morla::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out, bool plus_is_space) {
  // The input must not point into out, which is cleared first. On failure out keeps the part
  // decoded so far.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // "%41" gives 4 * 16 + 1 = 65, an 'A', while "%4" is too short and fails. Decoding is a
      // single pass, so "%2541" becomes "%41".
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool SplitTarget(std::string_view target, std::string_view& raw_path, std::string_view& raw_query) {
  raw_query = {};
  if (target == "*") {
    raw_path = target;
    return true;
  }
  std::string_view rest = target;
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path] ["?" query].
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(target[i], i == 0)) return false;
    }
    rest = target.substr(colon + 3);
    std::size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    if (rest.empty() || rest.front() == '?') {
      // No path: the root.
      raw_path = "/";
      if (!rest.empty()) raw_query = rest.substr(1);
      return true;
    }
  }
  std::size_t q = rest.find('?');
  raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) raw_query = rest.substr(q + 1);
  return true;
}

bool PercentDecode(std::string_view in, std::string& out) { return Unescape(in, out, false); }

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key,
                                      bool plus_as_space) {
  std::string k;
  std::string v;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The first pair that matches and decodes wins: "a=%zz&a=2" gives "2" for a. A key without '='
    // gives an empty value, not nullopt.
    if (!Unescape(raw_key, k, true) || k != key) continue;
    if (!Unescape(raw_value, v, plus_as_space)) continue;
    return v;
  }
  return std::nullopt;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 becomes "%C3". A '%'
  // is escaped too, so the path must come in decoded.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t dotdots = 0;  // leading ".." of an unrooted path
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view e = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // The first dotdots entries are kept ".." elements, which a later ".." must not cancel.
      // "a/../../b" pops a, keeps the second ".." and gives "../b"; the rooted "/a/../../b" drops
      // it and gives "/b".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  // Only an unrooted path can come out empty, as "a/.." does; a rooted one holds at least "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace morla::http
