#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace common {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // The one-shot SHA256() looks the algorithm up by name on every call; it
  // is looked up once here (kept for the life of the process).
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::array<std::uint8_t, 32> digest{};
  if (kSha256 == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, kSha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  }
  return digest;
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

}  // namespace common
