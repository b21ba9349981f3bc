// Base64 over any bytes: encoding reads back exactly, and strict decoding
// accepts only the one canonical text of each byte string.
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::string encoded = common::base64_encode(input);
  fuzz::require(encoded.size() == (size + 2) / 3 * 4, "the encoded length");
  auto decoded = common::base64_decode_strict(encoded);
  fuzz::require(decoded.has_value() && *decoded == input, "encoding reads back exactly");
  if (auto bytes = common::base64_decode_strict(input)) {
    fuzz::require(common::base64_encode(*bytes) == input, "strict decoding accepts canonical text only");
  }
  return 0;
}
