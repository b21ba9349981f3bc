// JPEG through libjpeg-turbo: dimensions checked after the header, large
// allocations capped by max_memory_to_use (a multi-scan image that needs more
// has no backing store and fails), scans counted against kMaxJpegScans (each
// one is a pass over the whole image), scanlines decoded into one row buffer.

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <vector>

#include "image_output/decoder.h"

namespace image_output {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  // The decode ended at kMaxJpegScans, not at a fault of the file.
  bool past_scans = false;
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Called while the decoder takes in input, at least once per scan: a file
// that repeats or multiplies scans would otherwise cost a pass over the
// image for every few bytes of input.
void count_scans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor == 0) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->past_scans = true;
    error_exit(cinfo);
  }
}

// Warnings about damaged data (premature end, resynchronisation) would let a
// corrupt image pass with filler pixels, and a scan that repeats what earlier
// scans gave (bogus progression) only costs time: they fail the decode. Other
// warnings (unknown JFIF revision and the like) are ignored; nothing goes to
// stderr.
void emit_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      error_exit(cinfo);
      break;
    default:
      break;
  }
}

void output_message(j_common_ptr) {}

class JpegDecoder final : public ImageDecoder {
 public:
  explicit JpegDecoder(std::string_view bytes) : bytes_(bytes) {
    cinfo_.err = jpeg_std_error(&err_.base);
    err_.base.error_exit = error_exit;
    err_.base.emit_message = emit_message;
    err_.base.output_message = output_message;
    progress_.progress_monitor = count_scans;
    if (setjmp(err_.jump)) return;
    jpeg_create_decompress(&cinfo_);
    cinfo_.progress = &progress_;
    created_ = true;
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  bool read_header(Header& out) override {
    if (!created_ || bytes_.empty()) return false;
    if (setjmp(err_.jump)) return false;
    cinfo_.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
    jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                 static_cast<unsigned long>(bytes_.size()));
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return false;
    if (cinfo_.image_width > kMaxDimension || cinfo_.image_height > kMaxDimension) return false;
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        out.color = ColorType::L8;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        // Four 8-bit channels, sized like RGBA.
        cinfo_.out_color_space = JCS_CMYK;
        out.color = ColorType::Rgba8;
        break;
      default:
        cinfo_.out_color_space = JCS_RGB;
        out.color = ColorType::Rgb8;
        break;
    }
    jpeg_calc_output_dimensions(&cinfo_);
    out.width = cinfo_.output_width;
    out.height = cinfo_.output_height;
    out.decoded_bytes = std::uint64_t{cinfo_.output_width} * cinfo_.output_height *
                        static_cast<std::uint64_t>(cinfo_.output_components);
    return true;
  }

  bool decode(PixelBudget& budget) override {
    if (!budget.charge(cinfo_.output_width, cinfo_.output_height)) return false;
    row_.assign(std::size_t{cinfo_.output_width} * static_cast<std::size_t>(cinfo_.output_components), 0);
    if (setjmp(err_.jump)) {
      if (err_.past_scans) budget.refuse();
      return false;
    }
    jpeg_start_decompress(&cinfo_);
    JSAMPROW rows[1] = {row_.data()};
    while (cinfo_.output_scanline < cinfo_.output_height) {
      if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1) return false;
    }
    jpeg_finish_decompress(&cinfo_);
    if (cinfo_.input_scan_number <= kMaxJpegScans) return true;
    budget.refuse();
    return false;
  }

 private:
  std::string_view bytes_;
  ErrorManager err_{};
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
  std::vector<JSAMPLE> row_;
};

}  // namespace

std::unique_ptr<ImageDecoder> make_jpeg_decoder(std::string_view bytes) {
  return std::make_unique<JpegDecoder>(bytes);
}

}  // namespace image_output
