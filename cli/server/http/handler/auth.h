#pragma once

// The browser's login, logout and session routes.
//
//   POST /api/login    {"name": "...", "password": "..."}
//                      200 {"name":"alice","role":"viewer"} and the session cookie;
//                      401 {"error":"invalid name or password"};
//                      429 {"error":"too many failed logins"} with Retry-After;
//                      400 {"error":"..."} for a body that is not that object;
//                      404 {"error":"authentication is not enabled"} with auth off.
//   POST /api/logout   204, ends the cookie's session and expires the cookie.
//   GET  /api/session  200 {"auth":false} with auth off, else
//                      200 {"auth":true,"name":"alice","role":"admin"} for the
//                      caller the gate let through.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "pkg/auth/authenticator.h"

namespace morla::handler {

struct AuthApiOptions {
  // Null when authentication is off.
  std::shared_ptr<auth::Authenticator> authenticator;
  // Where password checks run (bcrypt); must outlive every request.
  boost::asio::any_io_executor slow_work;
  // The cookies carry Secure (the page is served over TLS).
  bool secure_cookie = false;
};

class AuthApi {
 public:
  explicit AuthApi(AuthApiOptions options);

  boost::asio::awaitable<void> Login(http::Context& c) const;
  boost::asio::awaitable<void> Logout(http::Context& c) const;
  boost::asio::awaitable<void> Session(http::Context& c) const;

 private:
  bool Enabled() const { return options_.authenticator && options_.authenticator->Enabled(); }

  AuthApiOptions options_;
};

}  // namespace morla::handler
