/*
 * Turns the text of the Authorization and Cookie headers into credentials, and writes the cookies
 * and challenges that go back. ParseAuthorization narrows the header step by step: size, scheme,
 * permitted characters, then for Basic the base-64 and the split into user and password. The
 * functions keep no state and report bad input through their results. FindCookie and Challenge
 * return views instead of copies, the first into the caller's header and the second into string
 * literals.
 */
#include "pkg/auth/credentials.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace morla::auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: 'A' gives 0, '/' gives 63 and any other byte -1. With 256
// entries every unsigned char is a valid index. '=' gives -1 too, so the decoder handles padding
// before it looks here.
constexpr std::array<std::int8_t, 256> DecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = DecodeTable();

// ASCII only and independent of the locale, unlike std::tolower.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// At least one permitted character, then nothing but '='. "=abc" stops at index 0 and "ab=c" fails
// in the second loop. An inner space is refused as well, which keeps a header to one parameter.
bool IsToken68(std::string_view s) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
  }
  if (i == 0) return false;
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return false;
  }
  return true;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each group of four symbols gathers 24 bits, giving three bytes less one per '='. "YWI=" has the
// values 24, 22 and 8, so bits is 0x616200 and the result "ab". Empty text decodes to an empty
// string, not nullopt.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // Shifts for padding too, so that the real bits end up at the same place as in a full
        // group.
        bits <<= 6;
        continue;
      }
      // A symbol after '=' within the group.
      if (pad > 0) return std::nullopt;
      const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
    // The bits under the padding must be zero (one spelling per value).
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) {
      return std::nullopt;
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      bits <<= 8;
      // Through unsigned char: a negative char would be sign-extended and overwrite the bits of
      // the bytes before it.
      if (j < n) bits |= static_cast<unsigned char>(bytes[i + j]);
    }
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    // One input byte fills two symbols and two bytes fill three; '=' takes the rest, so "ab"
    // becomes "YWI=".
    out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

Credentials ParseAuthorization(std::string_view value) {
  Credentials c;
  value = TrimSpaces(value);
  if (value.empty()) return c;
  // Set before the checks, so each early return below reports a header that is present but
  // unusable, with user, password and token still empty.
  c.scheme = Credentials::Scheme::kInvalid;
  if (value.size() > kMaxCredentialHeaderBytes) return c;
  // The value is already trimmed, so "Basic " has no space left and is refused here.
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return c;
  const std::string_view scheme = value.substr(0, space);
  const std::string_view param = TrimSpaces(value.substr(space + 1));
  if (!IsToken68(param)) return c;
  if (EqualsNoCase(scheme, "Bearer")) {
    c.scheme = Credentials::Scheme::kBearer;
    c.token = param;
    return c;
  }
  if (!EqualsNoCase(scheme, "Basic")) return c;
  auto decoded = DecodeBase64(param);
  if (!decoded) return c;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return c;
  // Only the user is checked for control characters. The unsigned comparison lets UTF-8 bytes from
  // 0x80 up pass.
  for (std::size_t i = 0; i < colon; ++i) {
    const auto ch = static_cast<unsigned char>((*decoded)[i]);
    if (ch < 0x20 || ch == 0x7f) return c;
  }
  c.scheme = Credentials::Scheme::kBasic;
  c.user = decoded->substr(0, colon);
  c.password = decoded->substr(colon + 1);
  return c;
}

// The result points into `header` and is valid only as long as that text. A cookie with an empty
// value gives an empty view, not nullopt.
std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view pair = TrimSpaces(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpaces(pair.substr(0, eq)) != name) continue;
    std::string_view v = TrimSpaces(pair.substr(eq + 1));
    // The size check keeps a value that is a single quote from counting as both its opening and
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

std::string SessionCookie(std::string_view session_id, bool secure) {
  std::string out(kSessionCookieName);
  out += '=';
  out += session_id;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

// Max-Age=0 makes the browser drop the cookie. Name and Path have to stay the same as in
// SessionCookie, or the browser would treat it as a different cookie and keep the old one.
std::string ExpiredSessionCookie(bool secure) {
  std::string out(kSessionCookieName);
  out += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

std::string_view Challenge(std::string_view x_requested_with) {
  constexpr std::string_view kXhr = "xmlhttprequest";
  // Comparing sizes first refuses longer names such as "XMLHttpRequest2" and keeps the index below
  // within the header. kXhr must stay in lower case, since only the header's letters are lowered.
  bool xhr = x_requested_with.size() == kXhr.size();
  for (std::size_t i = 0; xhr && i < kXhr.size(); ++i) {
    char c = x_requested_with[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    xhr = c == kXhr[i];
  }
  if (xhr) return R"(Bearer realm="morla-ops")";
  return R"(Basic realm="morla-ops", charset="UTF-8")";
}

}  // namespace morla::auth
