// WebP through libwebp: the header from WebPGetFeatures; a still image is
// decoded whole, an animation frame by frame through the demuxer, each frame
// bitstream on its own (no compositing canvas is built) and charged to the
// pixel budget before it is decoded.

#include <webp/decode.h>
#include <webp/demux.h>

#include "image_output/decoder.h"

namespace image_output {

namespace {

// Decodes one bitstream (a whole file or one frame's chunks) and frees it.
bool decode_bitstream(const std::uint8_t* data, std::size_t size, bool alpha) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  const bool ok = WebPDecode(data, size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return ok;
}

class WebpDecoder final : public ImageDecoder {
 public:
  explicit WebpDecoder(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  bool read_header(Header& out) override {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data_, size_, &f) != VP8_STATUS_OK) return false;
    if (f.width <= 0 || f.height <= 0) return false;
    out.width = static_cast<std::uint32_t>(f.width);
    out.height = static_cast<std::uint32_t>(f.height);
    width_ = out.width;
    height_ = out.height;
    if (out.width > kMaxDimension || out.height > kMaxDimension) return false;
    alpha_ = f.has_alpha != 0;
    animated_ = f.has_animation != 0;
    out.color = alpha_ || animated_ ? ColorType::Rgba8 : ColorType::Rgb8;
    out.decoded_bytes = std::uint64_t{out.width} * out.height * bytes_per_pixel(out.color);
    return true;
  }

  bool decode(PixelBudget& budget) override {
    if (!animated_) return budget.charge(width_, height_) && decode_bitstream(data_, size_, alpha_);
    WebPData whole = {data_, size_};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    WebPDemuxer* demux = WebPDemuxPartial(&whole, &state);
    if (demux == nullptr) return false;
    bool ok = state == WEBP_DEMUX_DONE;
    WebPIterator it;
    if (ok && WebPDemuxGetFrame(demux, 1, &it)) {
      do {
        ok = it.width > 0 && it.height > 0 &&
             budget.charge(static_cast<std::uint32_t>(it.width), static_cast<std::uint32_t>(it.height)) &&
             decode_bitstream(it.fragment.bytes, it.fragment.size, true);
      } while (ok && WebPDemuxNextFrame(&it));
      WebPDemuxReleaseIterator(&it);
    } else {
      ok = false;
    }
    WebPDemuxDelete(demux);
    return ok;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool alpha_ = false;
  bool animated_ = false;
};

}  // namespace

std::unique_ptr<ImageDecoder> make_webp_decoder(std::string_view bytes) {
  return std::make_unique<WebpDecoder>(bytes);
}

}  // namespace image_output
