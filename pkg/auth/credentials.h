#pragma once

// What a request offers to say who sends it: the Authorization header (Basic or
// Bearer) and the session cookie.

#include <optional>
#include <string>
#include <string_view>

namespace morla::auth {

// Header values above this size are taken as invalid without being decoded.
inline constexpr std::size_t kMaxCredentialHeaderBytes = 8192;

// The name of the browser's session cookie.
inline constexpr std::string_view kSessionCookieName = "morla_session";

struct Credentials {
  enum class Scheme {
    kNone,     // no header, or an empty one
    kBasic,    // user and password below
    kBearer,   // token below
    kInvalid,  // a header that is present but malformed, or of another scheme
  };
  Scheme scheme = Scheme::kNone;
  std::string user;
  std::string password;
  std::string token;
};

// Parses an Authorization header value. The scheme name is matched without regard
// to case and may be followed by one or more spaces. Basic takes strict base-64
// (padding required, nothing but the alphabet) of "user:password", split at the
// first colon; a user may not be empty nor hold control characters. Bearer takes
// one token68 (letters, digits, "-._~+/" and trailing "=").
Credentials ParseAuthorization(std::string_view value);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"): the first one of
// that name, surrounding double quotes removed; nullopt when it is absent.
std::optional<std::string_view> FindCookie(std::string_view cookie_header, std::string_view name);

// Set-Cookie values that start and end the browser's session: HttpOnly,
// SameSite=Strict, Path=/, Secure when the page is served over TLS. The session
// cookie has no lifetime of its own: the server ends idle sessions.
std::string SessionCookie(std::string_view session_id, bool secure);
std::string ExpiredSessionCookie(bool secure);

// The WWW-Authenticate value of a 401 answer, from the request's X-Requested-With
// header: "XMLHttpRequest" (the front end's own requests) gets a Bearer challenge,
// which browsers do not answer with a password dialog of their own; anything else
// the Basic challenge that scripts and browsers know.
std::string_view Challenge(std::string_view x_requested_with);

// Base-64 with padding (RFC 4648, section 4); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace morla::auth
