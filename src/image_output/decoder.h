#pragma once
// The image decoders behind inline image validation: read a header under the
// decoder limits, then decode the whole image once, discarding the pixels.
// Every fault is reported as false; the caller words the failure.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "image_output/image.h"

namespace image_output {

enum class Format : std::uint8_t { png, jpeg, gif, webp };

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::Rgba8;
  // What the decoder would allocate for the whole image.
  std::uint64_t decoded_bytes = 0;
};

// Every frame is charged at least this many pixels (256 x 256): a frame
// costs the decoders a record and a set-up of their own whatever its size
// (tens of microseconds for a WebP frame), so the bound also limits the
// number of frames, to 1,024.
inline constexpr std::uint64_t kMinFramePixels = 65'536;

// The pixels of one image's frames decoded so far, against kMaxDecodedPixels,
// each frame also charged to the attempt's budget; and whether a bound on
// the decode's work, rather than a fault of the image, ended it.
class PixelBudget {
 public:
  explicit PixelBudget(DecodeBudget& shared) : shared_(shared) {}

  // False, charging nothing here, when the frame would pass the image's bound
  // or the shared budget refuses it.
  bool charge(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::max(std::uint64_t{width} * height, kMinFramePixels);
    if (pixels > kMaxDecodedPixels - used_ || !shared_.charge(pixels)) {
      refused_ = true;
      return false;
    }
    used_ += pixels;
    return true;
  }
  // A decoder's own bound on its work (a JPEG's scans) was passed.
  void refuse() { refused_ = true; }
  // A bound refused the decode: the image may be whole, but it exceeds the
  // validation limits.
  bool refused() const { return refused_; }

 private:
  DecodeBudget& shared_;
  std::uint64_t used_ = 0;
  bool refused_ = false;
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // False when the header cannot be read or exceeds the decoder limits
  // (each dimension at most kMaxDimension, allocations at most
  // kMaxDecodedBytes).
  virtual bool read_header(Header& out) = 0;
  // Decodes the whole image after a successful read_header, charging every
  // frame to `budget` before decoding it; false also when the budget refuses
  // a frame or the decode would pass kMaxJpegScans (told to `budget`).
  virtual bool decode(PixelBudget& budget) = 0;
};

// `bytes` must outlive the decoder.
std::unique_ptr<ImageDecoder> make_png_decoder(std::string_view bytes);
std::unique_ptr<ImageDecoder> make_jpeg_decoder(std::string_view bytes);
std::unique_ptr<ImageDecoder> make_gif_decoder(std::string_view bytes);
std::unique_ptr<ImageDecoder> make_webp_decoder(std::string_view bytes);

}  // namespace image_output
