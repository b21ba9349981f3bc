#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(const std::uint8_t* bytes, std::size_t n);

}  // namespace common
