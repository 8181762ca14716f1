#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace morla::rpc {

// "ip:port" for IPv4 (IPv4-mapped IPv6 addresses included), "[ip]:port" for
// IPv6: the form agents are known by.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The address alone, IPv4-mapped IPv6 addresses shown as IPv4, without brackets:
// the host part of EndpointText.
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace morla::rpc
