/*
 * Puts authentication, role checks and audit records around request handlers. Gate::Guard and
 * Audited each return a new Handler that wraps the given one. A guarded request passes
 * NeedsCaller, then RunGuarded, which authenticates it inline or on the slow executor, stores the
 * caller in the Context, checks the role and only then awaits the inner handler. WriteAudit reads
 * that stored caller and the status after the handler is done.
 */
#include "cli/server/http/gate.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/request_log.h"
#include "pkg/auth/credentials.h"
#include "pkg/auth/role.h"
#include "pkg/logger/logger.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
using Verb = boost::beast::http::verb;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Texts longer than this are cut in log records (names offered by a client).
constexpr std::size_t kMaxLoggedBytes = 256;

// Authenticates a request that needs bcrypt. The texts are copies: the request
// may be gone (its client left) before this ends.
asio::awaitable<auth::AuthOutcome> AuthenticateSlowly(
    std::shared_ptr<auth::Authenticator> authenticator, std::string authorization,
    std::string cookie, std::string address) {
  // The credentials passed here refer to this coroutine's own parameters, which live in its frame
  // until the call returns.
  co_return authenticator->Authenticate({authorization, cookie, address});
}

// The text goes into the JSON unescaped, so it must hold no quote, backslash or control character;
// the callers here pass plain literals.
void SendError(Context& c, unsigned status, std::string_view text) {
  std::string body = R"({"error":")";
  body += text;
  body += "\"}";
  c.Send(status, kJsonType, std::move(body));
}

void Unauthorized(Context& c) {
  c.SetHeader("WWW-Authenticate", Challenge(c));
  SendError(c, 401, "authentication required");
}

void LogFailedBasic(const Context& c) {
  const auth::Credentials offered = auth::ParseAuthorization(c.Header("Authorization"));
  // Other schemes offer no user name to report. The password is parsed too but does not go into
  // the record.
  if (offered.scheme != auth::Credentials::Scheme::kBasic) return;
  std::string line = "failed login: name=";
  // The cut comes before the quoting, so escapes can make the logged text longer than 256 bytes.
  AppendQuotedText(line, std::string_view(offered.user).substr(0, kMaxLoggedBytes));
  line += " address=";
  line += c.PeerIP();
  line += " via=basic";
  logger::Warn(line);
}

// inner is a bare pointer: the closure made by Guard owns the handler and must outlive this
// coroutine. shared is held by value, so the options live at least as long as the frame.
asio::awaitable<void> RunGuarded(std::shared_ptr<const GateShared> shared, const Handler* inner,
                                 Context& c) {
  const GateOptions& o = shared->options;
  const auth::RequestCredentials offered{c.Header("Authorization"), c.Header("Cookie"), c.PeerIP()};
  auth::AuthOutcome who;
  const bool cheap = o.authenticator->IsCheap(offered);
  if (cheap) {
    who = o.authenticator->Authenticate(offered);
  } else {
    auto slow =
        AuthenticateSlowly(o.authenticator, std::string(offered.authorization),
                           std::string(offered.cookie), std::string(offered.client_address));
    // The password check occupies a thread of slow_work; this coroutine is suspended meanwhile and
    // resumes on its own executor.
    who = co_await asio::co_spawn(o.slow_work, std::move(slow), asio::use_awaitable);
  }
  switch (who.status) {
    case auth::AuthStatus::kOk:
      break;
    case auth::AuthStatus::kLimited:
      c.SetHeader("Retry-After", std::to_string(who.retry_after.count()));
      SendError(c, 429, "too many failed logins");
      co_return;
    case auth::AuthStatus::kInvalid:
      LogFailedBasic(c);
      Unauthorized(c);
      co_return;
    case auth::AuthStatus::kMissing:
      Unauthorized(c);
      co_return;
  }
  // Set before the role check, so that a 403 too carries the caller's name for the records. Only
  // the name is moved out; the role is still read below.
  c.SetCaller(std::move(who.caller.name), auth::RoleName(who.caller.role));
  if (!auth::Allowed(who.caller.role, c.MethodText(), c.Path())) {
    SendError(c, 403, "forbidden");
    co_return;
  }
  co_await (*inner)(c);
}

void WriteAudit(const Context& c, unsigned status) {
  std::string_view path = c.Target();
  // Without a '?' find gives npos and the whole target stays; "/api/x?a=1" becomes "/api/x".
  path = path.substr(0, path.find('?'));
  std::string_view name = c.CallerName();
  std::string_view role = c.CallerRole();
  std::string line = "audit: user=";
  line += name.empty() ? std::string_view("-") : name;
  line += " role=";
  line += role.empty() ? std::string_view("-") : role;
  line += " method=";
  line += c.MethodText();
  line += " path=";
  // The limit is 4 * 256 = 1024 bytes; a longer path is cut there and marked with "...".
  if (path.size() > kMaxLoggedBytes * 4) {
    line += path.substr(0, kMaxLoggedBytes * 4);
    line += "...";
  } else {
    line += path;
  }
  line += " status=";
  line += std::to_string(status);
  logger::Info(line);
}

asio::awaitable<void> RunAudited(const Handler* inner, Context& c) {
  try {
    co_await (*inner)(c);
  } catch (...) {
    // An answer already sent keeps its real status; otherwise 500 is recorded. The rethrow leaves
    // the handling of the exception to the outer layers.
    WriteAudit(c, c.Written() ? c.Status() : 500);
    throw;
  }
  WriteAudit(c, c.Status());
}

// Whether a path lies under one of the areas that never serve the page.
bool ProtectedArea(std::string_view path) {
  const std::string first = auth::FirstPathSegment(path);
  return first == "api" || first == "workflows" || first == "metrics" || first == "ready";
}

}  // namespace

bool NeedsCaller(Verb method, std::string_view path, const std::vector<std::string>& public_paths) {
  if (method == Verb::get && path == "/ping") return false;
  if (method == Verb::post && path == "/api/login") return false;
  if (method == Verb::get) {
    for (const std::string& p : public_paths) {
      if (path == p) return false;
    }
  }
  // The public paths were compared for GET only, so HEAD /metrics needs a caller even when
  // "/metrics" is public. HEAD /ping needs none, as "ping" is not a protected segment.
  if (method == Verb::get || method == Verb::head) return ProtectedArea(path);
  return true;
}

std::string_view Challenge(const Context& c) {
  return auth::Challenge(c.Header("X-Requested-With"));
}

// enabled_ is declared before shared_ and so is initialized first, while options still holds the
// authenticator; swapping the two members would make it read a moved-from object.
Gate::Gate(GateOptions options)
    : enabled_(options.authenticator != nullptr && options.authenticator->Enabled()),
      shared_(std::make_shared<const GateShared>(GateShared{std::move(options)})) {}

Handler Gate::Guard(Handler inner) const {
  if (!enabled_) return inner;
  // Copies of the returned closure share this one inner handler.
  auto held = std::make_shared<const Handler>(std::move(inner));
  return [shared = shared_, held](Context& c) -> asio::awaitable<void> {
    // Requests that need no caller go straight on, without a frame of the gate.
    if (!NeedsCaller(c.Method(), c.Path(), shared->options.public_paths)) return (*held)(c);
    return RunGuarded(shared, held.get(), c);
  };
}

// The order of wrapping matters: Audited around a guarded handler also records the gate's
// refusals, while a Guard around an audited one stops them before any record is written.
Handler Audited(Handler inner) {
  auto held = std::make_shared<const Handler>(std::move(inner));
  return [held](Context& c) -> asio::awaitable<void> {
    // Reads are not recorded and cost nothing here.
    const Verb m = c.Method();
    if (m == Verb::get || m == Verb::head) return (*held)(c);
    return RunAudited(held.get(), c);
  };
}

}  // namespace morla::http
