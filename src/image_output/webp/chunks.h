#pragma once
// The WebP container walk that runs before any WebP decoder: chunk sizes and
// padding, the canvas and animation-frame geometry, and the sizes declared by
// each VP8 / VP8L bitstream header, all bounded before decoding.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/expected.h"
#include "errors/failure.h"

namespace image_output::webp {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Walks the chunks in `bytes`. `context` is the canvas (top level, once a
// "VP8X" was seen) or the enclosing animation frame's size; bitstreams must
// match it.
common::Expected<common::Ok, errors::Failure> chunks(std::string_view bytes,
                                                     std::optional<Size>& context, bool top_level);

}  // namespace image_output::webp
