/*
 * Encodes three bytes at a time into four characters through a 24-bit word, and decodes the same
 * way back through a reverse table. The encoder sizes its output up front with base64_length. The
 * decoder gives up at the first bad group and returns nothing of what it had decoded.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1. That includes '=', so padding anywhere but the end of
// the last group fails as a bad character.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}

constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_append(std::string& out, std::string_view bytes) {
  // This may move the buffer, so bytes must not point into out.
  out.reserve(out.size() + base64_length(bytes.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t w = static_cast<std::uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2];
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  if (n - i == 1) {
    std::uint32_t w = static_cast<std::uint32_t>(p[i]) << 16;
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    std::uint32_t w = static_cast<std::uint32_t>(p[i]) << 16 | p[i + 1] << 8;
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back('=');
  }
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t w = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      std::int8_t v = kValues[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
      if (v < 0) return std::nullopt;
      w |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(w >> 16));
    if (pad == 2) {
      // Bits beyond the decoded byte must be zero, so each byte string has one accepted text:
      // "QQ==" gives 0x410000 and decodes to "A", while "QR==" gives 0x411000 and is refused.
      if ((w & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad == 1) {
      if ((w & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

}  // namespace common
