/*
 * Turns a declared type and Base64 text into a data URL, but only after the bytes have been
 * decoded once in full. chat_image cuts a data URL into those two parts and hands them to
 * inline_image, which runs its checks from cheapest to dearest and stops at the first that fails.
 * Malformed content ends in one failure and content past a bound in another. The caller's
 * DecodeBudget outlives each image, so work spent on earlier images reduces what later ones may
 * use.
 */
#include "image_output/image.h"

#include <boost/json/object.hpp>

#include "common/base64.h"
#include "image_output/decoder.h"
#include "image_output/webp/chunks.h"

namespace image_output {

namespace {

errors::Failure image_failure(std::string_view message) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::malformed_response,
                                            std::string(message));
  f.failover_eligible = false;
  f.retryable_same_deployment = false;
  return f;
}

ImageResult invalid() { return common::unexpected(invalid_image()); }

// The match is exact and case-sensitive, so "image/PNG" or a type with parameters is refused. The
// declared text copied into the result is therefore one of these four literals.
std::optional<Format> format_of(std::string_view declared) {
  if (declared == "image/png") return Format::png;
  if (declared == "image/jpeg") return Format::jpeg;
  if (declared == "image/gif") return Format::gif;
  if (declared == "image/webp") return Format::webp;
  return std::nullopt;
}

std::unique_ptr<ImageDecoder> make_decoder(Format f, std::string_view bytes) {
  switch (f) {
    case Format::png: return make_png_decoder(bytes);
    case Format::jpeg: return make_jpeg_decoder(bytes);
    case Format::gif: return make_gif_decoder(bytes);
    case Format::webp: return make_webp_decoder(bytes);
  }
  return nullptr;
}

// Reads from the highest byte down, so 1A 00 00 00 gives 26. The caller must make sure that four
// bytes exist at `at`.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

common::Expected<common::Ok, errors::Failure> check_webp_container(std::string_view bytes) {
  // The RIFF size leaves out the first 8 bytes: a stored 26 needs a file of exactly 34, so
  // trailing bytes are refused too. Widening before the addition keeps a size near 2^32 from
  // wrapping.
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP" ||
      std::uint64_t{le32(bytes, 4)} + 8 != bytes.size()) {
    return common::unexpected(invalid_image());
  }
  std::optional<webp::Size> context;
  return webp::chunks(bytes.substr(12), context, true);
}

}  // namespace

errors::Failure invalid_image() { return image_failure(kInvalidImage); }
errors::Failure image_limit_failure() { return image_failure(kImageLimits); }

unsigned bytes_per_pixel(ColorType c) {
  switch (c) {
    case ColorType::L8: return 1;
    case ColorType::La8: return 2;
    case ColorType::Rgb8: return 3;
    case ColorType::Rgba8: return 4;
    case ColorType::L16: return 2;
    case ColorType::La16: return 4;
    case ColorType::Rgb16: return 6;
    case ColorType::Rgba16: return 8;
    case ColorType::Rgb32F: return 12;
    case ColorType::Rgba32F: return 16;
  }
  // Reached only by a value outside the enum; the largest size errs towards refusal.
  return 16;
}

std::optional<std::uint64_t> decoded_byte_size(std::uint64_t width, std::uint64_t height,
                                               ColorType color) {
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels)) return std::nullopt;
  if (__builtin_mul_overflow(pixels, std::uint64_t{bytes_per_pixel(color)}, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

bool DecodeBudget::charge(std::uint64_t pixels) {
  if (deadline_ && Clock::now() >= *deadline_) {
    expired_ = true;
    return false;
  }
  // Neither counter ever passes its maximum, so the subtractions cannot wrap. With 100,000,000
  // pixels used in an event, 34,217,728 more are accepted and one beyond that is refused.
  if (pixels > kMaxEventDecodedPixels - event_pixels_ || pixels > kMaxAttemptDecodedPixels - attempt_pixels_) {
    return false;
  }
  event_pixels_ += pixels;
  attempt_pixels_ += pixels;
  return true;
}

ImageResult inline_image(std::string_view declared_type, std::string_view base64_text,
                         DecodeBudget& budget) {
  // Cheap checks first: type, text length, Base64, container, header, and
  // only then the full decode.
  const std::optional<Format> format = format_of(declared_type);
  if (!format) return invalid();
  // Bounding the text first also bounds the decoded copy, to 12,582,912 bytes.
  if (base64_text.size() > kMaxBase64Bytes) return common::unexpected(image_limit_failure());
  const std::optional<std::string> bytes = common::base64_decode_strict(base64_text);
  if (!bytes) return invalid();
  if (*format == Format::webp) {
    auto walked = check_webp_container(*bytes);
    if (!walked) return common::unexpected(std::move(walked.error()));
  }
  // The decoder keeps a view into `bytes`, which is declared earlier and so destroyed later.
  std::unique_ptr<ImageDecoder> decoder = make_decoder(*format, *bytes);
  Header header;
  if (!decoder || !decoder->read_header(header)) return invalid();
  // A 4096 x 4096 Rgba8 image comes to 67,108,864 bytes and just passes; one more row fails.
  const std::optional<std::uint64_t> size =
      decoded_byte_size(header.width, header.height, header.color);
  if (header.width > kMaxDimension || header.height > kMaxDimension || !size ||
      *size > kMaxDecodedBytes || header.decoded_bytes > kMaxDecodedBytes) {
    return common::unexpected(image_limit_failure());
  }
  PixelBudget pixels(budget);
  if (!decoder->decode(pixels)) {
    // Frames charged before a failure stay charged to the shared budget.
    return pixels.refused() ? common::unexpected(image_limit_failure()) : invalid();
  }
  std::string url;
  // 5 and 8 are the lengths of "data:" and ";base64,".
  url.reserve(5 + declared_type.size() + 8 + base64_text.size());
  url.append("data:").append(declared_type).append(";base64,").append(base64_text);
  return url;
}

ImageResult chat_image(const boost::json::value& part, DecodeBudget& budget) {
  boost::system::error_code ec;
  const boost::json::value* url = part.find_pointer("/image_url/url", ec);
  if (url == nullptr || !url->is_string()) return invalid();
  const std::string_view text = url->get_string();
  if (text.size() <= 4 || !text.starts_with("data:")) return invalid();
  const std::string_view rest = text.substr(5);
  // For "data:image/png;base64,AAAA" the marker is at 9 in `rest`, giving "image/png" and, from
  // 17, "AAAA".
  const std::size_t marker = rest.find(";base64,");
  if (marker == std::string_view::npos) return invalid();
  return inline_image(rest.substr(0, marker), rest.substr(marker + 8), budget);
}

boost::json::value chat_image_value(std::string_view url) {
  boost::json::object image_url;
  image_url["url"] = url;
  boost::json::object out;
  out["type"] = "image_url";
  out["image_url"] = std::move(image_url);
  return out;
}

}  // namespace image_output
