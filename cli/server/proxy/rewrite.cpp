/*
 * Turns a client's request head into the one sent to the agent, and filters the agent's answer
 * headers for the client. CheckRequestHead has to run before RewriteRequest, which itself tests
 * neither the body framing nor the forwarded prefix. Both split the target with SplitRequestTarget
 * and resolve it with RemoveDotSegments, so the path that was checked is the path that goes out.
 * Connection, Te and Trailer lists are read through ForEachToken, while the framing headers have
 * loops of their own. Nothing is kept between calls.
 */
#include "cli/server/proxy/rewrite.h"

#include "cli/server/proxy/parsers.h"
#include "pkg/logger/logger.h"

#include <array>
#include <cstdio>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morla::proxy {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for every non-empty comma-separated element of every line of a header.
template <class Fn>
void ForEachToken(const bhttp::fields& f, std::string_view name, Fn&& fn) {
  // Beast keeps fields of the same name next to each other, so walking on from the first match
  // until the name changes visits every line of the header.
  for (auto it = f.find(name); it != f.end() && boost::beast::iequals(it->name_string(), name);
       ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view part = Trim(v.substr(0, comma));
      if (!part.empty()) fn(part);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of dots a path segment stands for when it is "." or ".." (each dot
// may be written %2E); 0 for any other segment.
int DotSegment(std::string_view seg) {
  // Counting stops at three, enough to tell "..." from a dot-segment. ".%2E" counts 2; an empty
  // segment or "..a" gives 0 and is kept as an ordinary name.
  int dots = 0;
  while (!seg.empty() && dots < 3) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' &&
               (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return 0;
    }
    ++dots;
  }
  return seg.empty() && dots <= 2 ? dots : 0;
}

// RFC 3986, 5.2.4, segment by segment; a segment counts as a dot-segment when
// `key` of it is one.
template <class KeyFn>
std::string RemoveDotSegmentsWith(std::string_view path, KeyFn key) {
  // The views point into `path`, so kept segments are joined byte for byte; `key` affects only the
  // dot test. "/a/b/../c" pushes a and b, drops b, pushes c and yields "/a/c".
  std::vector<std::string_view> out;
  bool rooted = !path.empty() && path.front() == '/';
  if (rooted) path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const int dots = DotSegment(key(seg));
    // A ".." with nothing left to drop is ignored, so the path cannot climb above its start:
    // "/../x" becomes "/x".
    if (dots == 2 && !out.empty()) out.pop_back();
    if (dots == 0) {
      out.push_back(seg);
    } else if (last) {
      out.emplace_back();  // "a/.." and "a/." end with a slash
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string joined = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined.append(out[i]);
  }
  return joined;
}

// A path as a lenient server may read it: escaped unreserved characters decoded
// (RFC 3986, 6.2.2.2), and a backslash or an escaped slash or backslash taken as
// a separator.
std::string LenientPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A cut-off or invalid escape is copied as it stands. Decoding happens once: "%252e" stays
    // unchanged, because %25 is a percent sign, which is not in the accepted set.
    if (c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      char d = static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      const bool unreserved = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                              (d >= '0' && d <= '9') || d == '-' || d == '.' || d == '_' ||
                              d == '~';
      if (unreserved || d == '/' || d == '\\') {
        out += d == '\\' ? '/' : d;
        i += 2;
        continue;
      }
    }
    out += c == '\\' ? '/' : c;
  }
  return out;
}

std::string_view WithoutParams(std::string_view seg) { return seg.substr(0, seg.find(';')); }

}  // namespace

std::string RemoveDotSegments(std::string_view path) {
  return RemoveDotSegmentsWith(path, [](std::string_view seg) { return seg; });
}

// The two readings catch different paths. "/workflows/..%2Fadmin" passes the first, where
// "..%2Fadmin" is one plain segment, but the second splits it and gets "/admin".
// "/workflows/..;x/admin" also fails only there, since WithoutParams reduces "..;x" to "..".
bool PathStaysUnder(std::string_view path, std::string_view prefix) {
  // As forwarded, with its unreserved escapes decoded for the comparison.
  if (!LenientPath(RemoveDotSegments(path)).starts_with(prefix)) return false;
  // As a server that also splits at backslashes and escaped slashes, and drops
  // ";parameters" from dot-segments, would read it.
  return RemoveDotSegmentsWith(LenientPath(path), WithoutParams).starts_with(prefix);
}

RequestRefusal CheckRequestHead(const bhttp::request_header<>& in,
                                const boost::asio::ip::address& client_ip) {
  // Body framing: a single final "chunked" is the only transfer coding the proxy
  // reads; anything else would leave the body's end unknown.
  bool has_transfer_encoding = false;
  bool malformed = false;
  std::vector<std::string> codings;
  for (auto it = in.find(bhttp::field::transfer_encoding);
       it != in.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    has_transfer_encoding = true;
    std::string_view v = it->value();
    for (;;) {
      std::size_t comma = v.find(',');
      std::string_view element = Trim(v.substr(0, comma));
      // Empty list elements are skipped, so ", chunked" counts as one coding; a header of nothing
      // but commas leaves `codings` empty and is refused below.
      if (!element.empty()) {
        std::size_t semi = element.find(';');
        std::string_view name = Trim(element.substr(0, semi));
        if (!IsToken(name)) malformed = true;
        std::string coding = LowerCase(name);
        // chunked takes no parameters
        if (semi != std::string_view::npos && coding == "chunked") malformed = true;
        codings.push_back(std::move(coding));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (has_transfer_encoding) {
    if (in.version() < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    if (malformed || codings.empty()) return {400, "malformed Transfer-Encoding"};
    if (in.count(bhttp::field::content_length) > 0) {
      return {400, "both Transfer-Encoding and Content-Length"};
    }
    // The last entry is left out of this loop: "chunked, gzip" is refused here with 400, while
    // "gzip, chunked" goes on to the 501 below.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return {400, "chunked is not the final transfer coding"};
    }
    if (codings.size() != 1 || codings.front() != "chunked") {
      std::string list;
      for (const auto& c : codings) list += (list.empty() ? "" : ", ") + c;
      return {501, "transfer coding not implemented: " + list};
    }
  }
  // Content-Length: one value, however often repeated.
  std::string_view length;
  for (auto it = in.find(bhttp::field::content_length);
       it != in.end() && it->name() == bhttp::field::content_length; ++it) {
    std::string_view v = it->value();
    for (;;) {
      std::size_t comma = v.find(',');
      std::string_view element = Trim(v.substr(0, comma));
      bool digits =
          !element.empty() && element.find_first_not_of("0123456789") == std::string_view::npos;
      // Values are compared as text: "5, 5" passes, "5, 05" conflicts, and the empty element in
      // "5," is refused. `length` carries over from line to line, so separate Content-Length lines
      // must agree too.
      if (!digits || (!length.empty() && element != length)) {
        return {400, "invalid or conflicting Content-Length"};
      }
      length = element;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }

  // The path must stay in the forwarded part of the name space.
  std::string path, query;
  SplitRequestTarget(in.target(), &path, &query);
  if (!PathStaysUnder(path, kForwardedPrefix)) {
    return {400, "path leaves " + std::string(kForwardedPrefix) + " after removing dot-segments"};
  }

  // The X-Forwarded-For line the proxy builds must fit in one header line.
  std::size_t forwarded_for = client_ip.to_string().size();
  for (auto it = in.find("X-Forwarded-For");
       it != in.end() && boost::beast::iequals(it->name_string(), "X-Forwarded-For"); ++it) {
    forwarded_for += it->value().size() + 2;
  }
  if (forwarded_for > kMaxFieldBytes) return {431, "X-Forwarded-For too long to forward"};
  return {};
}

// An empty string passes, which lets RewriteRequest test the result of UpgradeType without asking
// first whether there is an upgrade.
bool IsPrintableASCII(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

std::string UpgradeType(const bhttp::fields& f) {
  if (!HeaderHasToken(f, "Connection", "upgrade")) return {};
  auto it = f.find(bhttp::field::upgrade);
  return it != f.end() ? std::string(it->value()) : std::string();
}

bool HeaderHasToken(const bhttp::fields& f, std::string_view name, std::string_view token) {
  bool found = false;
  ForEachToken(f, name, [&](std::string_view part) {
    if (boost::beast::iequals(part, token)) found = true;
  });
  return found;
}

void RemoveHopByHopHeaders(bhttp::fields& f) {
  // The names are copied before anything is erased: erasing frees the fields the views point into,
  // and Connection itself may be among the names.
  std::vector<std::string> named;
  ForEachToken(f, "Connection", [&](std::string_view part) { named.emplace_back(part); });
  for (const auto& n : named) f.erase(n);
  for (auto n : kHopByHop) f.erase(n);
}

void SplitRequestTarget(std::string_view target, std::string* path, std::string* query) {
  path->clear();
  query->clear();
  if (!target.empty() && target.front() != '/') {
    // absolute-form: keep only what follows the authority
    auto u = boost::urls::parse_uri(target);
    // A target that does not parse as a URI is handled like origin-form: "*" becomes the path "*",
    // which CheckRequestHead refuses for lacking the prefix.
    if (u) {
      *path = u->encoded_path();
      *query = u->encoded_query();
      if (path->empty()) *path = "/";
      return;
    }
  }
  std::size_t q = target.find('?');
  *path = target.substr(0, q);
  if (q != std::string_view::npos) *query = target.substr(q + 1);
  if (path->empty()) *path = "/";
}

// "/api" and "/api/" both join with "/x" to "/api/x". An empty base returns the path unchanged,
// with no slash added.
std::string JoinURLPath(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  bool base_slash = base.back() == '/';
  bool path_slash = !path.empty() && path.front() == '/';
  std::string out(base);
  if (base_slash && path_slash) {
    out.append(path.substr(1));
  } else if (!base_slash && !path_slash) {
    out += '/';
    out.append(path);
  } else {
    out.append(path);
  }
  return out;
}

Result<OutgoingRequest> RewriteRequest(const bhttp::request_header<>& in, const ProxyTarget& target,
                                       const boost::asio::ip::address& client_ip) {
  OutgoingRequest out;
  out.method = in.method_string();

  std::string path, query;
  SplitRequestTarget(in.target(), &path, &query);
  // Dot-segments go before the base path is put in front, so a ".." from the client cannot remove
  // part of target.path.
  path = JoinURLPath(target.path, RemoveDotSegments(path));
  if (!target.query.empty() && !query.empty()) {
    query = target.query + "&" + query;
  } else {
    query = target.query + query;
  }
  out.target = std::move(path);
  // A lone "?" with nothing after it is dropped, as an empty query looks the same as an absent one
  // here.
  if (!query.empty()) {
    out.target += '?';
    out.target += query;
  }
  out.host = target.authority;

  out.upgrade = UpgradeType(in);
  if (!IsPrintableASCII(out.upgrade)) {
    return {{}, Error("client tried to switch to invalid protocol " + logger::Quote(out.upgrade))};
  }

  // Host travels in out.host, and Transfer-Encoding goes with the hop-by-hop headers below.
  // insert, unlike set, keeps repeated headers as separate lines.
  for (const auto& f : in) {
    if (f.name() == bhttp::field::host || f.name() == bhttp::field::content_length) continue;
    out.headers.insert(f.name_string(), f.value());
  }
  RemoveHopByHopHeaders(out.headers);

  // The removal above took out Te, Connection and Upgrade, so they are set again here, after it,
  // from `in` and out.upgrade. Of Te only "trailers" is passed on.
  if (HeaderHasToken(in, "Te", "trailers")) out.headers.set("Te", "trailers");
  if (!out.upgrade.empty()) {
    out.headers.set(bhttp::field::connection, "Upgrade");
    out.headers.set(bhttp::field::upgrade, out.upgrade);
  }

  // Every value the client sent, empty ones too, then the client's address.
  std::string forwarded_for;
  for (auto it = out.headers.find("X-Forwarded-For");
       it != out.headers.end() && boost::beast::iequals(it->name_string(), "X-Forwarded-For");
       ++it) {
    forwarded_for.append(it->value());
    forwarded_for += ", ";
  }
  forwarded_for += client_ip.to_string();
  if (forwarded_for.size() > kMaxFieldBytes) {
    return {{},
            Error("X-Forwarded-For of " + std::to_string(forwarded_for.size()) +
                  " bytes is too long to forward")};
  }
  out.headers.set("X-Forwarded-For", forwarded_for);

  auto accept_encoding = out.headers.find(bhttp::field::accept_encoding);
  auto range = out.headers.find(bhttp::field::range);
  // Gzip is asked for only when the client named no encoding. A HEAD answer has no body to decode,
  // and a byte range would count in the compressed form, so the decoded piece would not be the one
  // the client wanted.
  if ((accept_encoding == out.headers.end() || accept_encoding->value().empty()) &&
      in.method() != bhttp::verb::head && (range == out.headers.end() || range->value().empty())) {
    out.headers.set(bhttp::field::accept_encoding, "gzip");
    out.asked_gzip = true;
  }
  return {std::move(out), Error()};
}

bhttp::fields FilterResponseHeaders(const bhttp::fields& in,
                                    std::vector<std::string>* trailer_names) {
  if (trailer_names) {
    trailer_names->clear();
    // Read from `in`, because Trailer is itself a hop-by-hop header and is missing from the
    // filtered copy.
    ForEachToken(in, "Trailer", [&](std::string_view part) { trailer_names->emplace_back(part); });
  }
  bhttp::fields out;
  for (const auto& f : in) out.insert(f.name_string(), f.value());
  RemoveHopByHopHeaders(out);
  return out;
}

}  // namespace morla::proxy
