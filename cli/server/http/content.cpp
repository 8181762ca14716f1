/*
 * Answers a request from content already held in memory, choosing between the whole of it, one
 * byte range, several ranges as a multipart body, and a refusal. ServeContent checks the
 * preconditions first, then settles the content type, then has ParseRanges turn the Range header
 * into offsets, and ends in exactly one send on each path. Bodies built here are put together in
 * the request state's `body_out`, while whole and single-range answers are passed on as views of
 * the caller's content.
 */
#include "cli/server/http/content.h"

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli/server/http/context_state.h"
#include "cli/server/http/mime.h"

namespace morla::http {
namespace {

// A zero-based offset and a byte count, unlike the header's form, which names the last byte
// inclusively.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// What the Range header asks for: kNone sends the whole content, kOk means at least one range was
// kept, kInvalid and kNoOverlap lead to 416, the latter also stating the content's size.
enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes decimal digits only, with no sign or inner space. A number beyond 64 bits fails as well,
// so "bytes=99999999999999999999-" counts as invalid rather than as lying past the end.
bool ParseUint(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Parses "bytes=a-b, c-, -n" against a content of `size` bytes.
RangeResult ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeResult::kInvalid;
  if (!EqualsFold(Trim(header.substr(0, eq)), "bytes")) {
    return RangeResult::kNone;  // a unit we do not serve: the whole content
  }
  std::string_view list = header.substr(eq + 1);
  bool no_overlap = false;
  while (true) {
    std::size_t comma = list.find(',');
    // Without a further comma, `comma` is npos and substr takes the rest of the list. Empty
    // elements are skipped, so "0-1,,5-6" yields two ranges.
    std::string_view spec = Trim(list.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The last n bytes.
        std::uint64_t n = 0;
        // A lone "-" ends up here with nothing after the dash, which ParseUint rejects.
        if (!ParseUint(last, n)) return RangeResult::kInvalid;
        if (n == 0) {
          no_overlap = true;  // an empty suffix selects nothing
        } else {
          // A suffix longer than the content means all of it: "-1500" of 1000 bytes gives start 0
          // and length 1000.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        std::uint64_t a = 0;
        if (!ParseUint(first, a)) return RangeResult::kInvalid;
        // A range starting past the end is dropped without failing the header; the other ranges
        // may still be served.
        if (a >= size) {
          no_overlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            std::uint64_t b = 0;
            if (!ParseUint(last, b) || a > b) return RangeResult::kInvalid;
            // Clamping comes before the length is computed, which keeps the + 1 from wrapping for
            // a huge `b`. With 1000 bytes, "900-2000" becomes 900 to 999, length 100. `size` is at
            // least 1 here because `a` is below it.
            if (b >= size) b = size - 1;
            r.length = b - a + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // One kept range is enough for kOk, even if others missed. A list with no elements at all, such
  // as "bytes=", is treated as if no range had been asked for.
  if (out.empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kNone;
  return RangeResult::kOk;
}

// Whether a list header ("a, b, *") holds the element "*".
bool ListHasStar(std::string_view v) {
  while (true) {
    std::size_t comma = v.find(',');
    if (Trim(v.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Converts back to the inclusive form: start 0 and length 500 of 1000 bytes give "bytes
// 0-499/1000".
void AppendContentRange(std::string& out, const ByteRange& r, std::uint64_t size) {
  out += "bytes ";
  out += std::to_string(r.start);
  out += '-';
  out += std::to_string(r.start + r.length - 1);
  out += '/';
  out += std::to_string(size);
}

std::string RandomBoundary() {
  // One generator per thread, seeded on first use, so concurrent requests need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 60; ++i) b += kHex[rng() & 15];
  return b;
}

// Sends a plain-text error. The text is copied into `body_out`, so the body doesn't depend on the
// caller's string.
void SendError(Context::State& s, unsigned status, std::string_view text) {
  s.headers.emplace_back("X-Content-Type-Options", "nosniff");
  s.body_out.assign(text);
  s.body_out += '\n';
  // The handler's content type does not apply to the error text.
  for (auto it = s.headers.begin(); it != s.headers.end(); ++it) {
    if (EqualsFold(it->first, "Content-Type")) {
      s.headers.erase(it);
      break;
    }
  }
  s.SendView(status, "text/plain; charset=utf-8", s.body_out);
}

}  // namespace

void ServeContent(Context& c, std::string_view name, std::string_view content) {
  Context::State& s = c.Impl();
  const auto method = c.Method();
  const bool get_or_head =
      method == boost::beast::http::verb::get || method == boost::beast::http::verb::head;

  // Preconditions. The content has neither an entity tag nor a modification
  // time, so no tag matches and the date conditions do not apply.
  std::string_view if_match = Trim(c.Header("If-Match"));
  // Any list of tags without "*" fails with 412, whatever the method.
  if (!if_match.empty() && !ListHasStar(if_match)) {
    s.SendView(412, {}, {});
    return;
  }
  std::string_view if_none_match = Trim(c.Header("If-None-Match"));
  // Only "*" matches here; a list of specific tags falls through and the content is sent as usual.
  if (!if_none_match.empty() && ListHasStar(if_none_match)) {
    if (get_or_head) {
      // 304 carries no content headers.
      std::erase_if(s.headers, [](const auto& h) { return EqualsFold(h.first, "Content-Type"); });
      s.SendView(304, {}, {});
    } else {
      s.SendView(412, {}, {});
    }
    return;
  }
  std::string_view range_header = c.Header("Range");
  if (!range_header.empty() && get_or_head && !c.Header("If-Range").empty()) {
    range_header = {};  // If-Range never matches content without tag or date
  }

  std::string_view ctype;
  // A type already set by the handler wins, then the one known for the name's extension; the bytes
  // are examined only when both give nothing.
  if (const std::string* set = s.FindHeader("Content-Type")) {
    ctype = *set;
  } else {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(content);
  }

  const std::uint64_t size = content.size();
  std::vector<ByteRange> ranges;
  RangeResult rr =
      range_header.empty() ? RangeResult::kNone : ParseRanges(range_header, size, ranges);
  switch (rr) {
    case RangeResult::kInvalid:
      SendError(s, 416, "invalid range");
      return;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        ranges.clear();  // an empty file answers whole rather than 416
        break;
      }
      s.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      SendError(s, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::kNone:
    case RangeResult::kOk:
      break;
  }
  std::uint64_t total = 0;
  // Overlapping ranges can add up to more than the content: "0-599,400-999" of 1000 bytes asks for
  // 1200, so the answer is a plain 200.
  for (const ByteRange& r : ranges) total += r.length;
  if (total > size) ranges.clear();  // asking for more than the content: send it whole

  c.SetHeader("Accept-Ranges", "bytes");
  // A single range needs no multipart framing: its position goes into the response header and the
  // body is just that slice.
  if (ranges.size() == 1) {
    std::string cr;
    AppendContentRange(cr, ranges[0], size);
    c.SetHeader("Content-Range", cr);
    s.SendView(206, ctype, content.substr(ranges[0].start, ranges[0].length));
    return;
  }
  if (ranges.size() > 1) {
    std::string boundary = RandomBoundary();
    std::string& body = s.body_out;
    body.clear();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a delimiter separates it from the preceding part's data, so the
      // first delimiter goes without one.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: ";
      AppendContentRange(body, ranges[i], size);
      body += "\r\nContent-Type: ";
      body += ctype;
      body += "\r\n\r\n";
      body += content.substr(ranges[i].start, ranges[i].length);
    }
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    // The content's own type now stands in each part, so the response-level header is removed to
    // make way for the multipart type.
    std::erase_if(s.headers, [](const auto& h) { return EqualsFold(h.first, "Content-Type"); });
    s.SendView(206, "multipart/byteranges; boundary=" + boundary, body);
    return;
  }
  // Reached when no range applies, including when the list was cleared above.
  s.SendView(200, ctype, content);
}

}  // namespace morla::http
