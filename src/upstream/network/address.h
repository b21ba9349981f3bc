#pragma once
// Which IP addresses count as publicly routable for the public-endpoint guard.

#include <boost/asio/ip/address.hpp>

namespace upstream::network {

bool public_address(const boost::asio::ip::address_v4& address);
bool public_address(const boost::asio::ip::address_v6& address);
bool public_address(const boost::asio::ip::address& address);

}  // namespace upstream::network
