#pragma once
// Validation of images that providers return inline (OpenAI-compatible chat
// "images" entries, Gemini "inlineData" parts). An image passes only whole:
// declared type, bounded Base64, WebP container walk, header limits, decoded
// size, and one full decode; what passes comes back as a canonical data URL.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"

namespace image_output {

inline constexpr std::size_t kMaxBase64Bytes = 16'777'216;
inline constexpr std::uint32_t kMaxDimension = 16'384;
inline constexpr std::uint64_t kMaxDecodedBytes = 67'108'864;
inline constexpr std::uint64_t kMaxWebpPixels = 16'777'216;
// Bounds on the work of the full decode, which the header limits alone leave
// open: the pixels decoded across all frames of an animation (as many as the
// largest still image may have), and the scans of a JPEG (each scan passes
// over the whole image; encoders write about ten).
inline constexpr std::uint64_t kMaxDecodedPixels = 67'108'864;
inline constexpr int kMaxJpegScans = 100;
// Bounds on the decode work of many images: the pixels decoded for the images
// of one provider event, and for every image of one attempt (about a second
// of one core at the decoders' pace).
inline constexpr std::uint64_t kMaxEventDecodedPixels = 2 * kMaxDecodedPixels;
inline constexpr std::uint64_t kMaxAttemptDecodedPixels = 4 * kMaxDecodedPixels;

inline constexpr std::string_view kInvalidImage = "provider returned an invalid generated image";
inline constexpr std::string_view kImageLimits = "provider generated image exceeds validation limits";

// Both are malformed_response, neither retryable nor fail-over eligible: the
// content was already accepted from the provider.
errors::Failure invalid_image();
errors::Failure image_limit_failure();

// Decoded colour types, with their bytes per pixel.
enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };
unsigned bytes_per_pixel(ColorType c);
// width × height × bytes per pixel; none when the product overflows 64 bits.
std::optional<std::uint64_t> decoded_byte_size(std::uint64_t width, std::uint64_t height,
                                               ColorType color);

// The decode work spent on one attempt's images, charged frame by frame
// before each decode: the pixels of the current event, of the whole attempt,
// and the time after which nothing more is decoded (the request's deadline).
class DecodeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A new provider event: its own pixel count starts again.
  void start_event() { event_pixels_ = 0; }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // False, charging nothing, when the pixels would pass either bound or the
  // deadline has come.
  bool charge(std::uint64_t pixels);
  // A charge was refused because the deadline had come.
  bool expired() const { return expired_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  std::uint64_t event_pixels_ = 0;
  std::uint64_t attempt_pixels_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool expired_ = false;
};

using ImageResult = common::Expected<std::string, errors::Failure>;

// Validates a declared type and Base64 text; gives "data:{type};base64,{text}".
// Its decode is charged to `budget`; an image past the budget fails with
// `image_limit_failure`.
ImageResult inline_image(std::string_view declared_type, std::string_view base64_text,
                         DecodeBudget& budget);
// A chat image part: its "/image_url/url" must be a Base64 data URL.
ImageResult chat_image(const boost::json::value& part, DecodeBudget& budget);
// {"type":"image_url","image_url":{"url":url}}.
boost::json::value chat_image_value(std::string_view url);

}  // namespace image_output
