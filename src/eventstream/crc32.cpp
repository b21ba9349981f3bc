/*
 * Computes a CRC-32 with lookup tables built at compile time, four bytes per step and then one at
 * a time for the last zero to three.
 */
#include "eventstream/crc32.h"

#include <array>

namespace eventstream {

namespace {

// Slicing by four: four table lookups per 32-bit word keeps checksumming a
// 16 MiB message well below the cost of reading it.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Table s holds the effect of a byte followed by s zero bytes, which is why each table is
    // derived from the one before.
    for (std::size_t s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = make_tables();

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t running) {
  // Complementing undoes the final complement of an earlier call, so passing its result as running
  // continues the checksum over the next piece.
  std::uint32_t c = ~running;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n >= 4) {
    // Building the word byte by byte makes the result independent of the host's byte order and of
    // alignment.
    c ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    c = kTables[3][c & 0xFF] ^ kTables[2][(c >> 8) & 0xFF] ^ kTables[1][(c >> 16) & 0xFF] ^
        kTables[0][c >> 24];
    p += 4;
    n -= 4;
  }
  while (n-- > 0) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace eventstream
