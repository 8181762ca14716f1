#include "pkg/rpc/address.h"

namespace morla::rpc {

namespace {

boost::asio::ip::address Unmapped(boost::asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address addr = Unmapped(ep.address());
  std::string port = std::to_string(ep.port());
  if (addr.is_v4()) return addr.to_string() + ":" + port;
  // The brackets keep the port apart from the address's own colons, as in [::1]:80.
  return "[" + addr.to_string() + "]:" + port;
}

std::string AddressText(const boost::asio::ip::address& address) {
  return Unmapped(address).to_string();
}

}  // namespace morla::rpc
