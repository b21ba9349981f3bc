// GIF through giflib, record by record: every frame's rows are decoded into
// one reused row buffer, so memory stays bounded however many frames there
// are, and every frame is charged to the pixel budget before it is decoded,
// so time is bounded too. The decoded image is RGBA at the logical screen
// size.

#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "image_output/decoder.h"

namespace image_output {

namespace {

struct Source {
  std::string_view bytes;
  std::size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  std::size_t want = n < 0 ? 0 : static_cast<std::size_t>(n);
  std::size_t take = std::min(want, src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

class GifDecoder final : public ImageDecoder {
 public:
  explicit GifDecoder(std::string_view bytes) : src_{bytes, 0} {}
  ~GifDecoder() override {
    if (gif_ != nullptr) {
      int err = 0;
      DGifCloseFile(gif_, &err);
    }
  }

  bool read_header(Header& out) override {
    int err = 0;
    gif_ = DGifOpen(&src_, read_fn, &err);
    if (gif_ == nullptr) return false;
    if (gif_->SWidth < 0 || gif_->SHeight < 0) return false;
    out.width = static_cast<std::uint32_t>(gif_->SWidth);
    out.height = static_cast<std::uint32_t>(gif_->SHeight);
    if (out.width > kMaxDimension || out.height > kMaxDimension) return false;
    out.color = ColorType::Rgba8;
    out.decoded_bytes = std::uint64_t{out.width} * out.height * 4;
    return true;
  }

  bool decode(PixelBudget& budget) override {
    bool any_frame = false;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) != GIF_OK) return false;
      switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
          if (!decode_frame(budget)) return false;
          any_frame = true;
          break;
        case EXTENSION_RECORD_TYPE: {
          int code = 0;
          GifByteType* block = nullptr;
          if (DGifGetExtension(gif_, &code, &block) != GIF_OK) return false;
          while (block != nullptr) {
            if (DGifGetExtensionNext(gif_, &block) != GIF_OK) return false;
          }
          break;
        }
        case TERMINATE_RECORD_TYPE:
          return any_frame;
        default:
          return false;
      }
    }
  }

 private:
  bool decode_frame(PixelBudget& budget) {
    if (DGifGetImageDesc(gif_) != GIF_OK) return false;
    const GifImageDesc& d = gif_->Image;
    if (d.Width <= 0 || d.Height <= 0) return false;
    // A frame is held as RGBA by any decoder: the same limits as the image.
    const auto w = static_cast<std::uint64_t>(d.Width);
    const auto h = static_cast<std::uint64_t>(d.Height);
    if (w > kMaxDimension || h > kMaxDimension || w * h * 4 > kMaxDecodedBytes) return false;
    if (!budget.charge(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) return false;
    row_.resize(static_cast<std::size_t>(w));
    for (std::uint64_t y = 0; y < h; ++y) {
      if (DGifGetLine(gif_, row_.data(), d.Width) != GIF_OK) return false;
    }
    return true;
  }

  Source src_;
  GifFileType* gif_ = nullptr;
  std::vector<GifPixelType> row_;
};

}  // namespace

std::unique_ptr<ImageDecoder> make_gif_decoder(std::string_view bytes) {
  return std::make_unique<GifDecoder>(bytes);
}

}  // namespace image_output
