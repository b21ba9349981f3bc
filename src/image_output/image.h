#pragma once
// Validation of images that providers return inline (OpenAI-compatible chat
// "images" entries, Gemini "inlineData" parts). An image passes only whole:
// declared type, bounded Base64, WebP container walk, header limits, decoded
// size, and one full decode; what passes comes back as a canonical data URL.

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

using ImageResult = common::Expected<std::string, errors::Failure>;

// Validates a declared type and Base64 text; gives "data:{type};base64,{text}".
ImageResult inline_image(std::string_view declared_type, std::string_view base64_text);
// A chat image part: its "/image_url/url" must be a Base64 data URL.
ImageResult chat_image(const boost::json::value& part);
// {"type":"image_url","image_url":{"url":url}}.
boost::json::value chat_image_value(std::string_view url);

}  // namespace image_output
