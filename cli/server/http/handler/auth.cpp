/*
 * Serves login, logout and the session query for the browser. Login parses the body, checks the
 * password on the slow executor, and turns the outcome into a session cookie or an error. Logout
 * ends the session named by the cookie, and Session reports the caller already stored in the
 * Context. All three share the options given at construction and change behaviour when
 * authentication is off.
 */
#include "cli/server/http/handler/auth.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "cli/server/http/handler/common.h"
#include "pkg/auth/credentials.h"
#include "pkg/auth/role.h"
#include "pkg/json/record.h"
#include "pkg/json/writer.h"
#include "pkg/logger/logger.h"

namespace morla::handler {
namespace {

namespace asio = boost::asio;

// Names offered by a client are cut to this length in log records.
constexpr std::size_t kMaxLoggedName = 256;

struct LoginRequest {
  std::string name;
  std::string password;
};

// {"name": "...", "password": "..."}: an object with both keys as strings; other
// keys are ignored.
std::optional<LoginRequest> ParseLogin(std::string_view body) {
  // Each failure gives the same empty result: bad JSON, a non-object such as [], a missing key, or
  // a value like {"name":5}. Empty strings pass and are left to the authenticator.
  auto parsed = json::Parse(body);
  if (parsed.err || !parsed.value.is_object()) return std::nullopt;
  const boost::json::object& o = parsed.value.get_object();
  const boost::json::value* name = o.if_contains("name");
  const boost::json::value* password = o.if_contains("password");
  if (name == nullptr || password == nullptr || !name->is_string() || !password->is_string()) {
    return std::nullopt;
  }
  return LoginRequest{std::string(name->get_string()), std::string(password->get_string())};
}

// Checks the password off the I/O threads. The texts are copies: the request
// may be gone before this ends.
asio::awaitable<auth::LoginOutcome> LoginSlowly(std::shared_ptr<auth::Authenticator> authenticator,
                                                LoginRequest request, std::string address) {
  // The arguments are this coroutine's own by-value parameters, kept in its frame for the whole
  // check.
  co_return authenticator->Login(request.name, request.password, address);
}

// With with_auth the object starts with "auth":true, as the session query needs; the login answer
// leaves it out. The name goes through the writer, which escapes it.
std::string CallerJson(std::string_view name, std::string_view role, bool with_auth) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (with_auth) {
    w.Key("auth");
    w.Bool(true);
  }
  w.Key("name");
  w.String(name);
  w.Key("role");
  w.String(role);
  w.EndObject();
  return out;
}

}  // namespace

AuthApi::AuthApi(AuthApiOptions options) : options_(std::move(options)) {}

asio::awaitable<void> AuthApi::Login(http::Context& c) const {
  if (!Enabled()) {
    ResponseError(c, 404, "authentication is not enabled");
    co_return;
  }
  std::optional<LoginRequest> request = ParseLogin(c.Body());
  if (!request) {
    ResponseError(c, 400, "the body must be a JSON object with name and password as strings");
    co_return;
  }
  // Copied now because the request is moved into the slow check, while a failed login still needs
  // the name for its log record.
  std::string name = request->name;
  std::string address(c.PeerIP());
  auto slow = LoginSlowly(options_.authenticator, std::move(*request), address);
  // The I/O thread is free during the check; the coroutine resumes on its own executor, so using c
  // afterwards is fine.
  auth::LoginOutcome outcome =
      co_await asio::co_spawn(options_.slow_work, std::move(slow), asio::use_awaitable);
  switch (outcome.status) {
    case auth::AuthStatus::kOk: {
      const std::string_view role = auth::RoleName(outcome.caller.role);
      c.SetHeader("Set-Cookie", auth::SessionCookie(outcome.session_id, options_.secure_cookie));
      // Login needs no caller at the gate, so none has been set yet; this lets an audit record
      // name the user instead of "-".
      c.SetCaller(outcome.caller.name, role);
      c.Send(200, kJsonType, CallerJson(outcome.caller.name, role, false));
      co_return;
    }
    case auth::AuthStatus::kLimited:
      c.SetHeader("Retry-After", std::to_string(outcome.retry_after.count()));
      ResponseError(c, 429, "too many failed logins");
      co_return;
    case auth::AuthStatus::kInvalid:
    // Both end in the same 401 below, so the answer does not tell them apart.
    case auth::AuthStatus::kMissing:
      break;
  }
  std::string line = "failed login: name=";
  // The name is the client's own text, so it is cut to 256 bytes and then quoted before it enters
  // the log line.
  json::AppendQuoted(line, std::string_view(name).substr(0, kMaxLoggedName));
  line += " address=";
  line += address;
  line += " via=form";
  logger::Warn(line);
  c.SetHeader("WWW-Authenticate", auth::Challenge(c.Header("X-Requested-With")));
  ResponseError(c, 401, "invalid name or password");
}

asio::awaitable<void> AuthApi::Logout(http::Context& c) const {
  if (Enabled()) options_.authenticator->Logout(c.Header("Cookie"));
  // Sent even with authentication off or without a live session, so a leftover cookie is still
  // expired.
  c.SetHeader("Set-Cookie", auth::ExpiredSessionCookie(options_.secure_cookie));
  c.Send(204, {}, {});
  co_return;
}

asio::awaitable<void> AuthApi::Session(http::Context& c) const {
  // An empty caller name counts as no caller, so it gets the same answer as authentication being
  // off.
  if (!Enabled() || c.CallerName().empty()) {
    c.Send(200, kJsonType, R"({"auth":false})");
    co_return;
  }
  c.Send(200, kJsonType, CallerJson(c.CallerName(), c.CallerRole(), true));
}

}  // namespace morla::handler
