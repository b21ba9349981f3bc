#pragma once
// CRC-32 (ISO-HDLC / IEEE 802.3: reflected polynomial 0xEDB88320, initial
// register and final complement all ones), the value zlib's crc32 gives.

#include <cstdint>
#include <string_view>

namespace eventstream {

std::uint32_t crc32(std::string_view bytes, std::uint32_t running = 0);

}  // namespace eventstream
