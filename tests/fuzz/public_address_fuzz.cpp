// Which addresses count as public, over any bytes: four take an IPv4
// address, sixteen an IPv6 one, anything else is read as address text. An
// IPv4-mapped IPv6 address is never public, whatever it maps.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "fuzz_input.h"
#include "upstream/network/address.h"

namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using upstream::network::public_address;
  if (size == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    const ip::address_v4 v4(b);
    const bool plain = public_address(v4);
    fuzz::require(plain == public_address(ip::address(v4)), "the address overloads agree");
    fuzz::require(!public_address(ip::make_address_v6(ip::v4_mapped, v4)),
                  "an IPv4-mapped address is not public");
    return 0;
  }
  if (size == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    const ip::address_v6 v6(b);
    fuzz::require(public_address(v6) == public_address(ip::address(v6)), "the address overloads agree");
    return 0;
  }
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(std::string(fuzz::bytes(data, size)), ec);
  if (!ec) (void)public_address(parsed);
  return 0;
}
