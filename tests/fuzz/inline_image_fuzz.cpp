// Inline image validation over any bytes. The first byte chooses the
// declared type and whether the rest is the image itself (then Base64
// encoded here) or the Base64 text as a provider would send it. The image
// decoders' memory bound is held by the run's malloc and RSS limits, with
// inputs long enough for the decode bombs (inline_image.options).
#include <array>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "fuzz_input.h"
#include "image_output/image.h"

namespace {

constexpr std::array<std::string_view, 6> kTypes = {"image/png", "image/jpeg", "image/gif",
                                                    "image/webp", "image/svg+xml", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view type = kTypes[data[0] % kTypes.size()];
  const std::string_view rest = fuzz::bytes(data + 1, size - 1);
  const bool raw = (data[0] & 0x80) != 0;
  const std::string text = raw ? std::string(rest) : common::base64_encode(rest);
  image_output::DecodeBudget budget;
  auto url = image_output::inline_image(type, text, budget);
  if (url) {
    fuzz::require(*url == "data:" + std::string(type) + ";base64," + text,
                  "an image that passes comes back as its data URL");
    image_output::DecodeBudget again;
    auto part = image_output::chat_image(image_output::chat_image_value(*url), again);
    fuzz::require(part.has_value() && *part == *url, "a chat image part of a valid URL passes");
  }
  return 0;
}
