/*
 * Parses route patterns into segments at registration and later matches request paths against
 * them, one segment at a time. The router owns the routes in registration order, and a list of
 * plain pointers per method refers to them. A lookup walks the list for its method and takes the
 * first match, so earlier registrations win where patterns overlap. When a lookup fails, a
 * separate query tells whether adding or removing a trailing slash would have matched.
 */
#include "cli/server/http/router.h"

#include <cstdio>
#include <stdexcept>

#include <boost/beast/http/verb.hpp>

#include "cli/server/http/mode.h"

namespace morla::http {
namespace {

std::vector<Route::Segment> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  std::vector<Route::Segment> out;
  // The root has no segments at all, which Match treats as a special case.
  if (pattern == "/") return out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Route::Segment s{Route::Segment::Kind::kStatic, std::string(seg)};
    if (!seg.empty() && seg.front() == ':') {
      s = {Route::Segment::Kind::kParam, std::string(seg.substr(1))};
    } else if (!seg.empty() && seg.front() == '*') {
      if (slash != std::string_view::npos) {
        throw std::invalid_argument("catch-all must be the last segment: " + std::string(pattern));
      }
      s = {Route::Segment::Kind::kCatchAll, std::string(seg.substr(1))};
    }
    if (s.kind != Route::Segment::Kind::kStatic && s.text.empty()) {
      throw std::invalid_argument("unnamed parameter in route " + std::string(pattern));
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::initializer_list<Verb> methods, std::string_view pattern,
                    std::string_view name, Handler handler, RouteKind kind) {
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  // The index is the route's position in routes_, and therefore also its position in the list
  // Patterns returns.
  route->index = routes_.size();
  route->name = std::string(name);
  route->handler = std::move(handler);
  route->kind = kind;
  // A malformed pattern throws here, before the route has been entered in either table.
  route->segments = ParsePattern(pattern);
  for (Verb m : methods) {
    // The plain pointer stays valid after the move into routes_ below, because moving a unique_ptr
    // does not move the route it owns.
    by_method_.at(static_cast<std::size_t>(m)).push_back(route.get());
    if (!ReleaseMode()) {
      char line[512];
      std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%d handlers)",
                    std::string(boost::beast::http::to_string(m)).c_str(), route->pattern.c_str(),
                    route->name.c_str(), kChainLength);
      DebugPrint(line);
    }
  }
  routes_.push_back(std::move(route));
}

void Router::WrapRoutes(const std::function<Handler(Handler)>& wrap) {
  for (auto& r : routes_) r->handler = wrap(std::move(r->handler));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

bool Router::Match(const Route& r, std::string_view path, std::vector<Param>* params) {
  if (r.segments.empty()) return path == "/";
  std::size_t pos = 0;
  for (const Route::Segment& seg : r.segments) {
    // At the start of each round pos must stand on the slash that introduces the next segment; a
    // path that has run out fails here.
    if (pos >= path.size() || path[pos] != '/') return false;
    if (seg.kind == Route::Segment::Kind::kCatchAll) {
      if (params) params->push_back({seg.text, path.substr(pos)});
      return true;
    }
    std::size_t start = pos + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view text = path.substr(start, end - start);
    if (seg.kind == Route::Segment::Kind::kStatic) {
      if (text != seg.text) return false;
    } else {
      // An empty segment is a value when more of the path follows ("/a//b"),
      // never at the end of the path.
      if (text.empty() && end == path.size()) return false;
      if (params) params->push_back({seg.text, text});
    }
    pos = end;
  }
  // Leftover text means the path is longer than the pattern: "/a" against "/a/b" stops at position
  // 2 of 4 and fails.
  return pos == path.size();
}

const Route* Router::Find(Verb method, std::string_view path, std::vector<Param>& params) const {
  auto index = static_cast<std::size_t>(method);
  if (index >= by_method_.size()) return nullptr;
  for (const Route* r : by_method_[index]) {
    // A failed attempt can leave captures from its first segments behind, so they are cleared
    // before each try and once more when nothing matches.
    params.clear();
    if (Match(*r, path, &params)) return r;
  }
  params.clear();
  return nullptr;
}

std::optional<std::string> Router::TrailingSlashTarget(Verb method, std::string_view path) const {
  auto index = static_cast<std::size_t>(method);
  if (index >= by_method_.size() || by_method_[index].empty()) return std::nullopt;
  if (method == Verb::connect || path == "/") return std::nullopt;
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    // "/a/" is tried as "/a", and in the other branch "/a" as "/a/". The root was excluded above
    // because it has no such counterpart.
    other = path.substr(0, path.size() - 1);
  } else {
    other = path;
    other += '/';
  }
  for (const Route* r : by_method_[index]) {
    // Only the yes or no matters here, so the null pointer tells Match to skip collecting
    // parameters.
    if (Match(*r, other, nullptr)) return other;
  }
  return std::nullopt;
}

}  // namespace morla::http
