/*
 * Decides from proxy settings whether a target is reached directly or through an HTTP proxy. The
 * constructor parses both settings once into the proxy or its error, the bypass-all flag and the
 * address and domain rules; Bypass and ProxyFor then only read them. Both sides must normalize
 * alike, with lower case and unmapped addresses, or rules stop matching. A bad proxy address is
 * kept as an error, which ProxyFor returns for targets that are not bypassed.
 */
#include "cli/server/proxy/environment.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cli/server/proxy/rewrite.h"
#include "pkg/logger/logger.h"

namespace morla::proxy {

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form 24 bits, read as four groups of six: "a:b" gives "YTpi". Writing i + 2 on the
  // left avoids the wrap that size() - 2 would have on short input.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", so "a" is "YQ=="; two bytes left give three
  // characters and one '='.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// "host:port", "[v6]:port" or a bare host; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  // Exactly one colon marks a port. "::1" has more, so it is taken as a bare IPv6 address. On
  // false the outputs stay untouched, which the constructor relies on.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
boost::asio::ip::address Unmap(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool PrefixMatches(const boost::asio::ip::address& net, int prefix,
                   const boost::asio::ip::address& ip) {
  if (net.is_v4() != ip.is_v4()) return false;
  std::array<unsigned char, 16> a{}, b{};
  std::size_t len;
  if (net.is_v4()) {
    auto x = net.to_v4().to_bytes(), y = ip.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    len = 4;
  } else {
    a = net.to_v6().to_bytes();
    b = ip.to_v6().to_bytes();
    len = 16;
  }
  int bits = prefix;
  for (std::size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings(GetEnvAny("HTTP_PROXY", "http_proxy"), GetEnvAny("NO_PROXY", "no_proxy"));
}

ProxySettings::ProxySettings(std::string_view http_proxy, std::string_view no_proxy) {
  if (!http_proxy.empty()) {
    auto parsed = boost::urls::parse_uri(http_proxy);
    // Declared out here because parsed is a view: after a retry it points into this string and is
    // read until the end of the block.
    std::string with_scheme;
    if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) {
      with_scheme = "http://" + std::string(http_proxy);
      auto retry = boost::urls::parse_uri(with_scheme);
      if (retry) parsed = retry;
    }
    if (!parsed) {
      proxy_err_ = Error("invalid proxy address " + logger::Quote(http_proxy) + ": " +
                         parsed.error().message());
    } else if (!boost::beast::iequals(parsed->scheme(), "http")) {
      proxy_err_ = Error("proxy scheme " + logger::Quote(parsed->scheme()) + " is not supported");
    } else {
      HttpProxy p;
      p.host = parsed->host_address();
      p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
      p.authority = parsed->encoded_host_and_port();
      if (parsed->has_userinfo()) {
        // user() and password() return the text with %XX decoded, so the encoding covers the real
        // characters.
        p.authorization = "Basic " + Base64(parsed->user() + ":" + parsed->password());
      }
      proxy_ = std::move(p);
    }
  }

  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = Lower(TrimSpace(no_proxy.substr(0, comma)));
    // Without a comma the rest becomes empty, which ends the loop after this entry.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      bypass_all_ = true;
      continue;
    }
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      boost::system::error_code ec;
      auto net = boost::asio::ip::make_address(entry.substr(0, slash), ec);
      int prefix = -1;
      std::string bits = entry.substr(slash + 1);
      // At most three digits keeps stoi from throwing; a value such as 999 gets through here and
      // is dropped by the range check below.
      if (!ec && !bits.empty() && bits.size() <= 3 &&
          std::all_of(bits.begin(), bits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        prefix = std::stoi(bits);
      }
      if (!ec && prefix >= 0 && prefix <= (net.is_v4() ? 32 : 128)) {
        ip_rules_.push_back({net, prefix, ""});
      }
      continue;  // a malformed range is ignored
    }
    std::string_view host = entry, port;
    // Without a port part, host stays the whole entry and port stays empty, which matches every
    // port. An entry such as ":80" names no host and is skipped.
    if (SplitHostPort(entry, &host, &port) && host.empty()) continue;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(host, ec);
    if (!ec) {
      // Prefix -1 marks a single address, compared for equality; zero or more marks a range, which
      // has no port.
      ip_rules_.push_back({Unmap(ip), -1, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.x.com" becomes ".x.com", which matches names below x.com but not x.com itself.
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainRule rule;
    rule.port = port;
    // A plain "x.com" covers itself and the names below it. The dot put in front of the suffix
    // keeps "ax.com" from matching.
    if (host.front() != '.') {
      rule.match_bare = true;
      rule.suffix = "." + std::string(host);
    } else {
      rule.suffix = host;
    }
    domain_rules_.push_back(std::move(rule));
  }
}

bool ProxySettings::Bypass(std::string_view host_in, std::string_view port) const {
  std::string host = Lower(TrimSpace(host_in));
  // An empty host, localhost and loopback addresses go direct whatever the rules say.
  if (host.empty() || host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    ip = Unmap(ip);
    if (ip.is_loopback()) return true;
  }
  if (bypass_all_) return true;
  // Address rules apply only to a host written as an address; a name is not resolved here to test
  // it against them.
  if (!ec) {
    for (const auto& r : ip_rules_) {
      if (r.prefix >= 0) {
        if (PrefixMatches(Unmap(r.ip), r.prefix, ip)) return true;
      } else if (r.ip == ip && (r.port.empty() || r.port == port)) {
        return true;
      }
    }
  }
  for (const auto& r : domain_rules_) {
    bool hit = host.ends_with(r.suffix) ||
               (r.match_bare && std::string_view(host) == std::string_view(r.suffix).substr(1));
    if (hit && (r.port.empty() || r.port == port)) return true;
  }
  return false;
}

Result<std::optional<HttpProxy>> ProxySettings::ProxyFor(std::string_view host,
                                                         std::string_view port) const {
  if (!proxy_ && !proxy_err_) return {std::nullopt, Error()};
  if (Bypass(host, port)) return {std::nullopt, Error()};
  // Checked after Bypass, so a bad proxy address does not fail targets that go direct anyway.
  if (proxy_err_) return {std::nullopt, proxy_err_};
  return {proxy_, Error()};
}

}  // namespace morla::proxy
