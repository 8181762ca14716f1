/*
 * Turns the head of a client's request into the one sent to a proxy target, and the head of an
 * answer into the one passed back. RewriteRequest splits the incoming target, joins it to the
 * target's own path and query, and copies the headers without the hop-by-hop ones. It then puts
 * back the few values that must still reach the next hop. FilterResponseHeaders drops the same
 * hop-by-hop set from the answer. The functions do no I/O and keep no state between calls.
 */
#include "cli/server/http/handler/workflow_rewrite.h"
#include "pkg/logger/logger.h"

#include <array>
#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morla::handler {

namespace bhttp = boost::beast::http;

namespace {

// Erased in addition to the headers that Connection names, so a sender that does not list them
// there cannot pass them on.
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for every non-empty comma-separated element of every line of a header.
template <class Fn>
void ForEachToken(const bhttp::fields& f, std::string_view name, Fn&& fn) {
  // Beast keeps fields of equal name next to each other, so walking on from the first match
  // reaches every line of the header.
  for (auto it = f.find(name); it != f.end() && boost::beast::iequals(it->name_string(), name);
       ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view part = Trim(v.substr(0, comma));
      if (!part.empty()) fn(part);
      // The last element has no comma; without this break, npos + 1 would wrap to 0 and the loop
      // would never end.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

// True for an empty string, so a request without an upgrade passes the check in RewriteRequest.
bool IsPrintableASCII(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

// An Upgrade header counts only when Connection lists "upgrade" too; otherwise the result is
// empty.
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
  // The names are copied first, because erasing fields during the walk would invalidate the
  // iterator and the views into them.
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
    if (u) {
      *path = u->encoded_path();
      *query = u->encoded_query();
      if (path->empty()) *path = "/";
      return;
    }
  }
  // Also reached by an absolute target that does not parse. Splits at the first '?': "/a?b?c"
  // gives "/a" and "b?c".
  std::size_t q = target.find('?');
  *path = target.substr(0, q);
  if (q != std::string_view::npos) *query = target.substr(q + 1);
  if (path->empty()) *path = "/";
}

// Joins with one slash: "/a/" and "/b", "/a" and "/b", "/a" and "b" all give "/a/b". An empty base
// leaves the path unchanged.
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
  path = JoinURLPath(target.path, path);
  if (!target.query.empty() && !query.empty()) {
    query = target.query + "&" + query;
  } else {
    // At most one of the two is non-empty here, so no '&' is needed.
    query = target.query + query;
  }
  out.target = std::move(path);
  if (!query.empty()) {
    out.target += '?';
    out.target += query;
  }
  out.host = target.authority;

  out.upgrade = UpgradeType(in);
  if (!IsPrintableASCII(out.upgrade)) {
    return {{}, Error("client tried to switch to invalid protocol " + logger::Quote(out.upgrade))};
  }

  for (const auto& f : in) {
    if (f.name() == bhttp::field::host || f.name() == bhttp::field::content_length) continue;
    out.headers.insert(f.name_string(), f.value());
  }
  // Must come before the sets below, or it would erase the Te, Connection and Upgrade they put
  // back.
  RemoveHopByHopHeaders(out.headers);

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
  // set replaces all earlier lines, leaving one: values "a" and "b" become "a, b, " plus the
  // client's address.
  out.headers.set("X-Forwarded-For", forwarded_for);

  auto accept_encoding = out.headers.find(bhttp::field::accept_encoding);
  auto range = out.headers.find(bhttp::field::range);
  // gzip is requested only when the client named no encoding itself; a range would otherwise count
  // bytes of the compressed form.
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
    // Read from the unfiltered input, since Trailer is itself among the headers removed below.
    ForEachToken(in, "Trailer", [&](std::string_view part) { trailer_names->emplace_back(part); });
  }
  bhttp::fields out;
  // insert, not set, keeps repeated lines such as several Set-Cookie headers.
  for (const auto& f : in) out.insert(f.name_string(), f.value());
  RemoveHopByHopHeaders(out);
  return out;
}

}  // namespace morla::handler
