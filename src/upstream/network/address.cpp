/*
 * Decides whether an address counts as public by comparing its leading bits with prefix blocks.
 * IPv4 is accepted unless a refused block holds it, whereas IPv6 must first lie inside the global
 * unicast block and then outside the refused ones. A new exception for either family is thus one
 * more table entry, with the array size raised to match.
 */
#include "upstream/network/address.h"

#include <array>
#include <cstdint>

namespace upstream::network {

namespace {

struct Block4 {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<Block4, 14> kRefused4 = {{
    {v4(0, 0, 0, 0), 8},        // this network
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // TEST-NET-1
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // TEST-NET-2
    {v4(203, 0, 113, 0), 24},   // TEST-NET-3
    {v4(224, 0, 0, 0), 3},      // multicast, reserved, broadcast
}};

bool in_block(std::uint32_t addr, Block4 b) {
  std::uint32_t mask = b.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - b.prefix);
  return (addr & mask) == (b.base & mask);
}

struct Block6 {
  std::array<unsigned char, 16> base;
  int prefix;
};

bool in_block(const std::array<unsigned char, 16>& addr, const Block6& b) {
  int bits = b.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare in full and the last one by its top bits. A /23 takes two full bytes and
    // then the mask 0xFE, so a third byte of 0x01 still matches a base of 0x00 but 0x02 does not.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((addr[i] & mask) != (b.base[i] & mask)) return false;
  }
  return true;
}

// Three bits of the first byte decide, so first bytes 0x20 to 0x3f match. Base bytes not listed
// are zero.
const Block6 kGlobalUnicast = {{0x20, 0x00}, 3};
const std::array<Block6, 4> kRefused6 = {{
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff}, 20},              // documentation
}};

}  // namespace

bool public_address(const boost::asio::ip::address_v4& address) {
  std::uint32_t a = address.to_uint();
  for (const auto& b : kRefused4) {
    if (in_block(a, b)) return false;
  }
  return true;
}

bool public_address(const boost::asio::ip::address_v6& address) {
  // Loopback, link-local, unique-local, multicast, mapped and compatible
  // IPv4 all lie outside 2000::/3.
  auto bytes = address.to_bytes();
  if (!in_block(bytes, kGlobalUnicast)) return false;
  for (const auto& b : kRefused6) {
    if (in_block(bytes, b)) return false;
  }
  return true;
}

bool public_address(const boost::asio::ip::address& address) {
  return address.is_v4() ? public_address(address.to_v4()) : public_address(address.to_v6());
}

}  // namespace upstream::network
