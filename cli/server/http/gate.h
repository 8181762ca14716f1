#pragma once

// The request gate: with authentication on, a request reaches its handler only
// when it says who sends it and that caller's role allows it. It runs inside
// the chain (after request logging and panic recovery), so a refusal is logged
// like any answer; for the streaming routes it runs before the handler touches
// the connection or the upstream.
//
//   Gate gate(GateOptions{authenticator, {"/metrics"}, pool.get_executor()});
//   router.GET("/api/x", "handler.X", gate.Guard(handler));
//
// Answers of the gate (JSON):
//   401 {"error":"authentication required"} with WWW-Authenticate: no caller, or
//       credentials that are wrong, unknown or expired;
//   403 {"error":"forbidden"}: the caller's role does not allow the request;
//   429 {"error":"too many failed logins"} with Retry-After: the client address
//       is over its failed-login limit (Basic authentication).
//
// Checking a session or a bearer token is cheap and happens on the request's own
// thread; a Basic password not yet verified needs bcrypt and runs on the
// executor given for slow work, awaited.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/verb.hpp>

#include "cli/server/http/router.h"
#include "pkg/auth/authenticator.h"

namespace morla::http {

inline constexpr std::string_view kAuthRealm = "morla-ops";

struct GateOptions {
  // Null or without users and tokens: the gate lets everything through.
  std::shared_ptr<auth::Authenticator> authenticator;
  // Paths whose GET needs no caller (exact, as decoded).
  std::vector<std::string> public_paths;
  // Where bcrypt verifications run; must outlive every request.
  boost::asio::any_io_executor slow_work;
};

// Whether a request needs a caller. Everything does except GET /ping, POST
// /api/login, GET of a public path, and GET or HEAD of the page and its assets:
// every path whose first segment (as the role check reads it) is not "api",
// "workflows", "metrics" or "ready".
bool NeedsCaller(boost::beast::http::verb method, std::string_view path,
                 const std::vector<std::string>& public_paths);

// The WWW-Authenticate value of a 401: the front end's requests (marked
// "X-Requested-With: XMLHttpRequest") get the Bearer challenge, so that the
// browser shows no password dialog of its own; all others the Basic one.
std::string_view Challenge(const Context& c);

struct GateShared {
  GateOptions options;
};

class Gate {
 public:
  explicit Gate(GateOptions options);

  bool Enabled() const { return enabled_; }
  // The handler behind the gate; with authentication off, `inner` itself. The
  // handler keeps what it needs: it may outlive the Gate.
  Handler Guard(Handler inner) const;

 private:
  bool enabled_ = false;
  std::shared_ptr<const GateShared> shared_;
};

// The handler followed by an audit record for every request that may change
// state (any method but GET and HEAD): one info record once the handler has
// answered, with the caller's name and role ("-" when there is none), the
// method, the path as sent (without its query) and the status:
//
//   audit: user=alice role=admin method=DELETE path=/api/clusters/3 status=200
//
// A handler that ends with an exception is recorded with status 500 (unless it
// had answered).
Handler Audited(Handler inner);

}  // namespace morla::http
