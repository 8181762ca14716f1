#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "cli/server/http/context.h"
#include "cli/server/http/context_state.h"

namespace morla::http {

// A route's handler. Handlers that need more than the Context are plain
// (non-coroutine) callables that pass their values on to a named coroutine.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

enum class RouteKind {
  // The session reads the whole body (up to kMaxBodyBytes) before the handler
  // runs and writes the answer recorded with Context::Send afterwards.
  kBuffered,
  // Only the head is read; the handler takes the connection over through
  // Context::Stream/ReadBuffer/Parser and reports with MarkWritten.
  kStreaming,
};

// Every route, and the not-found handling, runs the same chain: request
// logging, panic recovery, then the handler.
inline constexpr int kChainLength = 3;

struct Route {
  struct Segment {
    enum class Kind { kStatic, kParam, kCatchAll };
    Kind kind;
    std::string text;  // the static text, or the parameter name without ':' / '*'
  };
  std::string pattern;
  std::size_t index = 0;  // its place in the table, in registration order
  std::string name;       // the handler's name for the route list
  Handler handler;
  RouteKind kind = RouteKind::kBuffered;
  std::vector<Segment> segments;
};

// The route table. Matching is exact and case-sensitive on the decoded path;
// among the routes of a method the first registered match wins.
class Router {
 public:
  using Verb = boost::beast::http::verb;
  using Param = Context::State::Param;

  // Registers a handler for each of the methods on a pattern. Patterns begin
  // with "/"; a segment ":name" captures one non-empty path segment, a last
  // segment "*name" captures the rest of the path with its leading slash
  // ("/workflows/*path" takes "/workflows/a/b" with path "/a/b", and
  // "/workflows/" with path "/"). In development mode each registration is
  // listed on standard output.
  void Handle(std::initializer_list<Verb> methods, std::string_view pattern, std::string_view name,
              Handler handler, RouteKind kind = RouteKind::kBuffered);
  void GET(std::string_view pattern, std::string_view name, Handler handler) {
    Handle({Verb::get}, pattern, name, std::move(handler));
  }
  // The patterns of the routes, by their index.
  std::vector<std::string> Patterns() const;
  // Replaces the handler of every route registered so far with `wrap` of it
  // (authentication, audit records). Call before serving.
  void WrapRoutes(const std::function<Handler(Handler)>& wrap);
  // The handler for requests that no route takes; the session presets 404.
  void NoRoute(Handler handler) { no_route_ = std::move(handler); }
  const Handler& NoRouteHandler() const { return no_route_; }

  // The route for a method and decoded path, with its parameters; null when none.
  const Route* Find(Verb method, std::string_view path, std::vector<Param>& params) const;
  // The path with its trailing slash added or removed, when that path has a
  // route for the method (never for "/" or CONNECT, nor for a method without routes).
  std::optional<std::string> TrailingSlashTarget(Verb method, std::string_view path) const;

 private:
  static bool Match(const Route& r, std::string_view path, std::vector<Param>* params);

  std::vector<std::unique_ptr<Route>> routes_;
  // Routes by method, in registration order.
  std::array<std::vector<const Route*>, static_cast<std::size_t>(Verb::unlink) + 1> by_method_;
  Handler no_route_;
};

}  // namespace morla::http
