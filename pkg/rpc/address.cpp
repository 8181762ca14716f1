#include "pkg/rpc/address.h"

namespace morla::rpc {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v4()) return addr.to_string() + ":" + port;
  return "[" + addr.to_string() + "]:" + port;
}

}  // namespace morla::rpc
