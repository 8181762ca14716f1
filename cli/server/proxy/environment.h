#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pkg/errors/error.h"

namespace morla::proxy {

// An HTTP proxy that forwarded requests go through.
struct HttpProxy {
  std::string host;           // to dial
  std::string port;           // to dial, in decimal
  std::string authority;      // host:port as written, names the proxy in pool keys
  std::string authorization;  // Proxy-Authorization value from the proxy URL's user info
};

// The proxy settings of the environment: HTTP_PROXY and NO_PROXY (either case).
class ProxySettings {
 public:
  ProxySettings() = default;
  // http_proxy: a URL or host:port ("" for none); no_proxy: comma-separated
  // host names, domain suffixes, IP addresses, CIDR ranges (each with an
  // optional port), or "*".
  ProxySettings(std::string_view http_proxy, std::string_view no_proxy);

  // Reads HTTP_PROXY / http_proxy and NO_PROXY / no_proxy.
  static ProxySettings FromEnvironment();

  // The proxy for a request to host:port, nullopt to go direct. Localhost and
  // loopback addresses are always reached directly.
  Result<std::optional<HttpProxy>> ProxyFor(std::string_view host, std::string_view port) const;

 private:
  struct IpRule {
    boost::asio::ip::address ip;
    int prefix = -1;  // CIDR prefix length; -1 matches the address alone
    std::string port;
  };
  struct DomainRule {
    std::string suffix;       // always starts with '.'
    bool match_bare = false;  // "foo.com" also matches foo.com itself
    std::string port;
  };
  bool Bypass(std::string_view host, std::string_view port) const;

  std::optional<HttpProxy> proxy_;
  Error proxy_err_;
  bool bypass_all_ = false;
  std::vector<IpRule> ip_rules_;
  std::vector<DomainRule> domain_rules_;
};

}  // namespace morla::proxy
