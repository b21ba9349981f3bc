/*
 * Walks a WebP chunk list without decoding pixels, checking that each chunk fits and that declared
 * sizes agree. The walk calls itself once for the chunks inside an animation frame, with the
 * frame's size in place of the canvas. Bitstream headers are compared with whichever size is in
 * force, and the first failure ends the whole walk.
 */
#include "image_output/webp/chunks.h"

#include "image_output/image.h"

namespace image_output::webp {

namespace {

using Result = common::Expected<common::Ok, errors::Failure>;

Result invalid() { return common::unexpected(invalid_image()); }
Result limits() { return common::unexpected(image_limit_failure()); }

// Little-endian read of at most four bytes; callers check the length first.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

bool within_limits(std::uint64_t w, std::uint64_t h) {
  return w <= kMaxDimension && h <= kMaxDimension && w * h <= kMaxWebpPixels;
}

// Bit 0 of the first byte is clear for a key frame, and the start code follows the 3-byte frame
// tag. The mask drops the two scaling bits above each 14-bit dimension, so neither can exceed
// 16,383.
Result check_vp8(std::string_view p, const std::optional<Size>& context) {
  if (p.size() < 10) return invalid();
  const bool key_frame = (static_cast<unsigned char>(p[0]) & 1) == 0;
  if (!key_frame || p.substr(3, 3) != "\x9D\x01\x2A") return invalid();
  const std::uint32_t w = le(p, 6, 2) & 0x3FFF;
  const std::uint32_t h = le(p, 8, 2) & 0x3FFF;
  if (std::uint64_t{w} * h > kMaxWebpPixels) return limits();
  if (w == 0 || h == 0) return invalid();
  if (context && !(*context == Size{w, h})) return invalid();
  return common::Ok{};
}

Result check_vp8l(std::string_view p, const std::optional<Size>& context) {
  if (p.size() < 5) return invalid();
  // Width and height are stored less one in 14 bits each, so 640 x 480 is held as 639 and 479. Bit
  // 28 is the alpha hint, ignored here, and the top three bits are the version, which must be
  // zero.
  const std::uint32_t bits = le(p, 1, 4);
  if (static_cast<unsigned char>(p[0]) != 0x2F || (bits >> 29) != 0) return invalid();
  const std::uint32_t w = (bits & 0x3FFF) + 1;
  const std::uint32_t h = ((bits >> 14) & 0x3FFF) + 1;
  if (std::uint64_t{w} * h > kMaxWebpPixels) return limits();
  if (context && !(*context == Size{w, h})) return invalid();
  return common::Ok{};
}

}  // namespace

Result chunks(std::string_view bytes, std::optional<Size>& context, bool top_level) {
  bool canvas_seen = false;
  while (!bytes.empty()) {
    if (bytes.size() < 8) return invalid();
    const std::string_view code = bytes.substr(0, 4);
    const std::uint64_t size = le(bytes, 4, 4);
    // The 64-bit size keeps this sum from wrapping when a chunk declares nearly 2^32 bytes.
    if (size + 8 > bytes.size()) return invalid();
    const std::string_view payload = bytes.substr(8, static_cast<std::size_t>(size));

    if (code == "VP8X") {
      if (!top_level || canvas_seen || payload.size() < 10) return invalid();
      const std::uint64_t w = std::uint64_t{le(payload, 4, 3)} + 1;
      const std::uint64_t h = std::uint64_t{le(payload, 7, 3)} + 1;
      if (!within_limits(w, h)) return limits();
      canvas_seen = true;
      context = Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    } else if (code == "ANMF") {
      if (!top_level || payload.size() < 16 || !canvas_seen) return invalid();
      // canvas_seen is set together with context, so the dereference always finds a value.
      const Size canvas = *context;
      // Offsets are stored halved: a stored 5 means x = 10, and a frame 100 wide then needs a
      // canvas of at least 110.
      const std::uint64_t x = 2 * std::uint64_t{le(payload, 0, 3)};
      const std::uint64_t y = 2 * std::uint64_t{le(payload, 3, 3)};
      const std::uint64_t w = std::uint64_t{le(payload, 6, 3)} + 1;
      const std::uint64_t h = std::uint64_t{le(payload, 9, 3)} + 1;
      if (!within_limits(w, h)) return limits();
      if (x + w > canvas.width || y + h > canvas.height) return invalid();
      // The frame's size goes into its own variable, leaving the canvas intact for later frames.
      // Passing false makes a nested VP8X or ANMF invalid, which limits the recursion to one
      // level.
      std::optional<Size> frame = Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      auto nested = chunks(payload.substr(16), frame, false);
      if (!nested) return nested;
    } else if (code == "VP8 ") {
      auto checked = check_vp8(payload, context);
      if (!checked) return checked;
    } else if (code == "VP8L") {
      auto checked = check_vp8l(payload, context);
      if (!checked) return checked;
    }

    // Chunks with other codes get here with only their size checked. Odd payloads carry a padding
    // byte that the size omits, so a size of 5 advances 14.
    const std::uint64_t advance = 8 + size + (size & 1);
    if (advance > bytes.size()) return invalid();  // the padding byte is missing
    bytes.remove_prefix(static_cast<std::size_t>(advance));
  }
  return common::Ok{};
}

}  // namespace image_output::webp
