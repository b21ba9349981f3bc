/*
 * Turns a text and a number into a fraction by hashing them under a key held per thread.
 * jitter_unit borrows the thread's key, hands a copy to jitter_unit_keyed and then steps the key,
 * so the same arguments hash differently next time.
 */
#include "throttle_backoff/jitter.h"

#include <cstring>
#include <optional>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace throttle_backoff {

namespace {

// Hashes with the library's SipHash at one compression and three
// finalization rounds; a 64-bit tag.
std::uint64_t siphash13(const unsigned char* data, std::size_t size, JitterKey key) {
  unsigned char k[16];
  // Shifts lay the key out little-endian whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<unsigned char>(key.k0 >> (8 * i));
    k[8 + i] = static_cast<unsigned char>(key.k1 >> (8 * i));
  }
  // Stays 0 unless every step below succeeds; jitter_unit_keyed then returns 0.0.
  std::uint64_t h = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx != nullptr) {
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    std::size_t tag_size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &tag_size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8] = {};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx, k, sizeof k, params) == 1 && EVP_MAC_update(ctx, data, size) == 1 &&
        EVP_MAC_final(ctx, out, &written, sizeof out) == 1 && written == sizeof out) {
      for (int i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return h;
}

JitterKey& thread_key() {
  // One key per thread, so drawing and stepping it need no lock.
  thread_local std::optional<JitterKey> key;
  if (!key) {
    JitterKey fresh;
    unsigned char bytes[16] = {};
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
      std::memcpy(&fresh.k0, bytes, 8);
      std::memcpy(&fresh.k1, bytes + 8, 8);
    }
    key = fresh;
  }
  return *key;
}

}  // namespace

double jitter_unit_keyed(std::string_view text, std::uint32_t n, JitterKey key) {
  std::string message(text);
  // 0xFF never occurs in UTF-8, so it marks where the text ends.
  message.push_back(static_cast<char>(0xFF));
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  std::uint64_t h = siphash13(reinterpret_cast<const unsigned char*>(message.data()), message.size(), key);
  // The top 53 bits fit a double exactly, so the result never rounds up to 1. For h = 2^63 the
  // shift gives 2^52, and the result is 0.5.
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

double jitter_unit(std::string_view text, std::uint32_t n) {
  JitterKey& key = thread_key();
  double u = jitter_unit_keyed(text, n, key);
  ++key.k0;
  return u;
}

}  // namespace throttle_backoff
