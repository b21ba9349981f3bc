// PNG through libpng: dimensions limited by png_set_user_limits, chunk
// allocations by png_set_chunk_malloc_max, and rows decoded one at a time into
// a single row buffer (the pixels are only checked, never kept). Ancillary
// chunks other than transparency are skipped unread: text and ICC chunks
// inflate, and libpng keeps every one, so a small file could hold gigabytes.
// What libpng then keeps is the row buffers and the inflate state.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string_view>
#include <vector>

#include "image_output/decoder.h"

namespace image_output {

namespace {

struct Source {
  std::string_view bytes;
  std::size_t pos = 0;
};

void read_fn(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

// libpng's default handlers write to standard error; a provider's broken
// image is reported by the caller instead.
void error_fn(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng reports a chunk longer than png_set_chunk_malloc_max allows as this
// warning (a "benign" error) and then goes on to allocate the declared
// length: only this text tells it apart from warnings that are harmless.
void warning_fn(png_structp png, png_const_charp message) {
  if (std::string_view(message).ends_with("chunk data is too large")) png_longjmp(png, 1);
}

class PngDecoder final : public ImageDecoder {
 public:
  explicit PngDecoder(std::string_view bytes) : src_{bytes, 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, warning_fn);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngDecoder() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  bool read_header(Header& out) override {
    if (png_ == nullptr || info_ == nullptr) return false;
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &src_, read_fn);
    png_set_user_limits(png_, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png_, kMaxDecodedBytes);
    // Every chunk but IHDR, PLTE, tRNS, IDAT and IEND.
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png_, info_);
    // Palette and low-depth grey expand to 8 bits, transparency to alpha:
    // the colour types the size rule knows.
    png_set_expand(png_);
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    const png_byte channels = png_get_channels(png_, info_);
    const png_byte depth = png_get_bit_depth(png_, info_);
    static constexpr ColorType k8[] = {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8};
    static constexpr ColorType k16[] = {ColorType::L16, ColorType::La16, ColorType::Rgb16,
                                        ColorType::Rgba16};
    if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) return false;
    out.width = png_get_image_width(png_, info_);
    out.height = png_get_image_height(png_, info_);
    out.color = depth == 8 ? k8[channels - 1] : k16[channels - 1];
    rowbytes_ = png_get_rowbytes(png_, info_);
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(std::uint64_t{rowbytes_}, std::uint64_t{out.height}, &total)) {
      total = UINT64_MAX;
    }
    out.decoded_bytes = total;
    width_ = out.width;
    height_ = out.height;
    return true;
  }

  bool decode(PixelBudget& budget) override {
    if (!budget.charge(width_, height_)) return false;
    row_.assign(rowbytes_, 0);
    return decode_rows();
  }

 private:
  bool decode_rows() {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes_; ++pass) {
      for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, row_.data(), nullptr);
    }
    png_read_end(png_, nullptr);
    return true;
  }

  Source src_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int passes_ = 1;
  std::size_t rowbytes_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<png_byte> row_;
};

}  // namespace

std::unique_ptr<ImageDecoder> make_png_decoder(std::string_view bytes) {
  return std::make_unique<PngDecoder>(bytes);
}

}  // namespace image_output
