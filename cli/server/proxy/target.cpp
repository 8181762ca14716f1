#include "cli/server/proxy/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morla::proxy {

Result<ProxyTarget> ParseProxyTarget(std::string_view host, std::int64_t port) {
  ProxyTarget t;
  t.text = "http://";
  t.text += host;
  t.text += ':';
  t.text += std::to_string(port);

  auto parsed = boost::urls::parse_uri(t.text);
  if (!parsed) {
    return {{}, Error("parse \"" + t.text + "\": " + parsed.error().message())};
  }
  const boost::urls::url_view& u = *parsed;
  // After an authority only an empty path or one starting with "/" may follow;
  // Boost.URL takes "http://h:-1" as host "h", empty port and path "-1".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return {{},
            Error("parse \"" + t.text + "\": invalid port \":" + std::string(u.port()) +
                  std::string(u.encoded_path()) + "\" after host")};
  }
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string("80");
  t.authority = u.encoded_host_and_port();
  t.path = u.encoded_path();
  t.query = u.encoded_query();
  return {std::move(t), Error()};
}

}  // namespace morla::proxy
