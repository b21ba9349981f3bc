/*
 * Produces small PNG, JPEG, GIF and WebP files in memory for tests. Ordinary samples go through
 * the real encoder libraries, while helpers that write chunks, headers and bit streams by hand
 * build files those libraries would not readily give: headers without matching picture data, many
 * identical frames, repeated scans or repeated text chunks. The larger shapes compress one piece
 * and copy it, so a short file can stand for much decoding work. Output depends only on the
 * arguments, with no randomness.
 */
#include "support/image_samples.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/types.h>

#include "eventstream/crc32.h"

namespace testing_support {

namespace {

// A fixed pattern that varies from byte to byte, so samples are repeatable and not flat. Byte 33
// is 33 * 37 = 1221, xor 1 gives 1220, and the low eight bits give 196.
std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, int channels) {
  // Widening `w` first makes the whole product size_t arithmetic, so large dimensions do not wrap
  // at 32 bits.
  std::vector<std::uint8_t> p(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
  return p;
}

// Writes the low `bytes` bytes, least significant first, and drops higher ones: 300 in two bytes
// becomes 2C 01.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length field counts the data alone, while the checksum covers type and data but not the
// length. A decoder checks both, so the two must be taken over different ranges.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c;
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  c += body;
  put_be32(c, eventstream::crc32(body));
  return c;
}

// A baseline JPEG of the varying sample pixels, or, given a scan script, a
// progressive grey one of a smooth gradient (large images stay small files).
std::string encode_jpeg(std::uint32_t width, std::uint32_t height, bool grey,
                        const std::vector<jpeg_scan_info>& script) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  // Starting from a null buffer, libjpeg allocates and grows one itself and leaves it to the
  // caller, hence the `free` below.
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // This call picks its settings from the input colour space, so that is set before. It also
  // clears any scan script, so the script is set after.
  jpeg_set_defaults(&c);
  if (!script.empty()) {
    // libjpeg keeps this pointer rather than a copy, so the script must stay alive until
    // compression ends.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&c, TRUE);
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(c.input_components);
  // A scripted image needs a single row buffer, refilled for each line, so a very large one never
  // has all its pixels in memory.
  auto px = script.empty() ? pixels(width, height, c.input_components) : std::vector<std::uint8_t>(row_bytes);
  // `jpeg_write_scanlines` advances `next_scanline`, which is why the loop has no counter of its
  // own.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px.data();
    if (script.empty()) {
      row += std::size_t{c.next_scanline} * row_bytes;
    } else {
      for (std::size_t x = 0; x < row_bytes; ++x) px[x] = static_cast<std::uint8_t>((x + c.next_scanline) / 16);
    }
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // `mem` and `mem_size` are final only after `jpeg_finish_compress` has flushed the last bytes.
  std::string out(reinterpret_cast<char*>(mem), mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// `UserData` is the string pointer given to `EGifOpen`. giflib takes any count other than `n` as a
// failed write.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                   static_cast<std::size_t>(n));
  return n;
}

}  // namespace

std::string sample_png(std::uint32_t width, std::uint32_t height, bool alpha) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  auto px = pixels(width, height, alpha ? 4 : 3);
  png_alloc_size_t size = 0;
  // With no buffer, libpng only works out the size; the second call does the writing. A row stride
  // of 0 means rows are packed without gaps.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
  // The second call stores the number of bytes really written in `size`, so the string is cut to
  // match.
  out.resize(size);
  return out;
}

std::string sample_jpeg(std::uint32_t width, std::uint32_t height, bool grey) {
  return encode_jpeg(width, height, grey, {});
}

std::string sample_gif(std::uint32_t width, std::uint32_t height, int frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Has to come before the screen descriptor, because the version is part of the header written
  // with it.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map);
  std::vector<GifPixelType> row(width);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr);
    for (std::uint32_t y = 0; y < height; ++y) {
      // The mask keeps indexes inside the four-colour table, and adding the frame number shifts
      // the stripes. Pixel (1, 2) is colour 3 in frame 0 and colour 0 in frame 1.
      for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>((x + y + static_cast<std::uint32_t>(f)) & 3);
      EGifPutLine(gif, row.data(), static_cast<int>(width));
    }
  }
  // Closing writes the trailer, so `out` is a complete file only from here on. giflib made its own
  // copy of the colour map, so ours is freed separately.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string sample_webp(std::uint32_t width, std::uint32_t height, bool lossless) {
  auto px = pixels(width, height, 4);
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(width * 4);
  // Both encoders allocate the output themselves and return its length; it must go back through
  // `WebPFree`. The lossy one runs at quality 80.
  std::size_t n = lossless ? WebPEncodeLosslessRGBA(px.data(), static_cast<int>(width),
                                                    static_cast<int>(height), stride, &out)
                           : WebPEncodeRGBA(px.data(), static_cast<int>(width),
                                            static_cast<int>(height), stride, 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

std::string riff_webp(const std::string& chunks) {
  std::string s = "RIFF";
  // The RIFF size leaves out the tag and the size field but includes the four bytes of "WEBP": 20
  // bytes of chunks give 24.
  put_le(s, static_cast<std::uint32_t>(chunks.size() + 4), 4);
  s += "WEBP";
  s += chunks;
  return s;
}

std::string webp_chunk(const std::string& code, const std::string& payload) {
  std::string s = code;
  put_le(s, static_cast<std::uint32_t>(payload.size()), 4);
  s += payload;
  // Chunks start at even offsets, so an odd payload gets one pad byte that the size field does not
  // count. A payload of 5 gives a size of 5 and 14 bytes in all.
  if (payload.size() % 2 == 1) s.push_back('\0');
  return s;
}

// Canvas sides are stored minus one in 24 bits, so 1 is written as 0 and a side of 0 cannot be
// expressed.
std::string vp8x_payload(std::uint32_t canvas_w, std::uint32_t canvas_h, bool animation) {
  std::string p;
  p.push_back(animation ? 0x12 : 0x00);  // animation and alpha flags
  p.append(3, '\0');
  put_le(p, canvas_w - 1, 3);
  put_le(p, canvas_h - 1, 3);
  return p;
}

std::string anmf_payload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                         const std::string& frame_chunks) {
  std::string p;
  // Offsets are stored in units of two pixels, so an odd x or y is rounded down to the even one
  // below it.
  put_le(p, x / 2, 3);
  put_le(p, y / 2, 3);
  put_le(p, w - 1, 3);
  put_le(p, h - 1, 3);
  put_le(p, 100, 3);  // duration
  p.push_back(0);     // blending and disposal
  return p + frame_chunks;
}

// A VP8 frame header without picture data. The lowest bit of the first byte is clear for a key
// frame and set otherwise, which is the difference between 0x10 and 0x11.
std::string vp8_header_payload(std::uint32_t w, std::uint32_t h, bool key_frame) {
  std::string p;
  p.push_back(key_frame ? 0x10 : 0x11);
  p.append(2, '\0');
  p += "\x9D\x01\x2A";
  // Sides have 14 bits; the two bits above them hold a scaling factor and stay zero.
  put_le(p, w & 0x3FFF, 2);
  put_le(p, h & 0x3FFF, 2);
  return p;
}

std::string vp8l_header_payload(std::uint32_t w, std::uint32_t h) {
  std::string p;
  p.push_back(0x2F);
  // Packs both sides, minus one, into 28 bits with width lowest: 2 by 3 gives 1 | 2 << 14 = 32769.
  // The top four bits, for alpha and version, stay zero as long as both sides fit 14 bits.
  put_le(p, (w - 1) | (h - 1) << 14, 4);
  return p;
}

std::string sample_animated_webp(std::uint32_t width, std::uint32_t height) {
  // The VP8L chunk of a still lossless file becomes each frame's bitstream.
  std::string still = sample_webp(width, height, true);
  // Skips the 12 bytes of "RIFF", size and "WEBP". The rest keeps its own chunk header and
  // padding, so it can go into a frame unchanged.
  std::string vp8l = still.substr(12);
  std::string anim;
  put_le(anim, 0, 4);  // background colour
  put_le(anim, 0, 2);  // loop count
  std::string chunks = webp_chunk("VP8X", vp8x_payload(width, height, true)) +
                       webp_chunk("ANIM", anim) +
                       webp_chunk("ANMF", anmf_payload(0, 0, width, height, vp8l)) +
                       webp_chunk("ANMF", anmf_payload(0, 0, width, height, vp8l));
  return riff_webp(chunks);
}

// `idat` is stored as given and not checked against the header, so a tiny file can declare any
// size or colour type. Checksums are still computed properly, so a decoder gets past them to the
// contents.
std::string png_with_header(std::uint32_t width, std::uint32_t height, int colour_type,
                            const std::string& idat) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.push_back(8);
  ihdr.push_back(static_cast<char>(colour_type));
  ihdr.append(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

}  // namespace testing_support

namespace testing_support {

namespace {

// LSB-first bit packing, as GIF's LZW codes and WebP's lossless bitstream
// are written.
class BitWriter {
 public:
  // `used_` is the next free bit in the last byte, and 0 means a new byte is due. Writing 5 in
  // three bits and then 1 in one bit gives 0x0D.
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) bytes_.push_back('\0');
      if ((value >> i) & 1U) bytes_.back() = static_cast<char>(bytes_.back() | (1 << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int used_ = 0;
};

// LZW codes for `pixels` pixels of colour 0 at minimum code size 2. With one
// colour the table only ever holds runs: entry 6 is two pixels, entry c is
// c - 4 pixels. Each step emits the longest run in the table and adds the run
// one longer, until the table is full; then the longest run repeats.
std::string lzw_constant(std::uint64_t pixels) {
  // Both follow from the minimum code size of 2: clear is 1 << 2, end is one more, and codes begin
  // at three bits, one more than the minimum.
  constexpr std::uint32_t kClear = 4;
  constexpr std::uint32_t kEnd = 5;
  BitWriter bits;
  int width = 3;
  std::uint32_t next = 6;
  std::uint64_t longest = 1;  // the longest run the table holds
  bits.put(kClear, width);
  while (pixels > 0) {
    // For 5 pixels the runs are 1, 2 and 2, so the codes are 4, 0, 6, 6, 5, all three bits wide.
    const std::uint64_t run = std::min(longest, pixels);
    bits.put(run == 1 ? 0 : static_cast<std::uint32_t>(run + 4), width);
    pixels -= run;
    if (pixels == 0) break;
    if (next == 4096) {
      // A full table starts again (decoders differ on codes past a full one).
      bits.put(kClear, width);
      // The clear code still goes out at the old width; the reset to three bits applies from the
      // code after it.
      width = 3;
      next = 6;
      longest = 1;
      continue;
    }
    ++next;
    ++longest;
    // The decoder adds each entry one code later, so widens one code later.
    if (next > (1U << width) && width < 12) ++width;
  }
  bits.put(kEnd, width);
  std::string out;
  out.push_back(2);  // minimum code size
  const std::string& data = bits.bytes();
  // GIF data travels in blocks of at most 255 bytes, each led by its length, with a zero length
  // closing the list. 600 bytes become blocks of 255, 255 and 90.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out.push_back(static_cast<char>(block.size()));
    out += block;
  }
  out.push_back('\0');
  return out;
}

void put_le16(std::string& out, std::uint32_t v) { put_le(out, v, 2); }

// The entropy-coded segment of a scan ends at the first marker that is not a
// stuffed byte or a restart marker.
std::size_t scan_end(const std::string& jpeg, std::size_t sos) {
  // The segment length is big-endian and counts its own two bytes, so this lands on the first
  // entropy-coded byte.
  std::size_t at = sos + 2 + ((static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]));
  for (; at + 1 < jpeg.size(); ++at) {
    if (static_cast<unsigned char>(jpeg[at]) != 0xFF) continue;
    const unsigned char next = static_cast<unsigned char>(jpeg[at + 1]);
    if (next != 0x00 && (next < 0xD0 || next > 0xD7)) return at;
  }
  return jpeg.size();
}

// Names one component, index 0, as progressive JPEG demands of AC scans; the scripts here are used
// with grey images, which have no other.
jpeg_scan_info scan(int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  s.comps_in_scan = 1;
  s.component_index[0] = 0;
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

}  // namespace

std::string gif_constant_frames(std::uint32_t width, std::uint32_t height, int frames) {
  std::string out = "GIF89a";
  put_le16(out, width);
  put_le16(out, height);
  out.push_back(static_cast<char>(0x80));  // a global table of two colours
  out.push_back('\0');
  out.push_back('\0');
  // The explicit length is needed because the table starts with NUL bytes, which would end a plain
  // literal.
  out += std::string("\0\0\0\xFF\xFF\xFF", 6);
  // Compressed once and shared by all frames, so each further frame costs a copy and not another
  // encoding.
  const std::string data = lzw_constant(std::uint64_t{width} * height);
  for (int f = 0; f < frames; ++f) {
    out.push_back(',');
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, width);
    put_le16(out, height);
    out.push_back('\0');
    out += data;
  }
  out.push_back(';');
  return out;
}

std::string progressive_jpeg(std::uint32_t width, std::uint32_t height, int scans) {
  // Unit 0 is DC, units 1 to 63 the AC coefficients; each takes a first
  // scan and `extra[u]` refinements (at most nine).
  std::vector<int> extra(64, 0);
  int more = scans - 64;
  if (scans < 64) {
    // Fewer scans than coefficients: DC, then the AC range in bands.
    std::vector<jpeg_scan_info> script = {scan(0, 0, 0, 0)};
    const int bands = scans - 1;
    // Integer division splits 1 to 63 into touching bands without gaps. With 4 scans there are 3
    // bands: 1 to 21, 22 to 42 and 43 to 63.
    for (int b = 0; b < bands; ++b) script.push_back(scan(1 + 63 * b / bands, 63 * (b + 1) / bands, 0, 0));
    return encode_jpeg(width, height, true, script);
  }
  // Refinements are dealt out one per unit and round, so 70 scans give units 0 to 5 one each. Nine
  // rounds of 64 cap the total at 640 scans, and a larger request yields 640.
  for (int round = 0; more > 0 && round < 9; ++round) {
    for (int u = 0; u < 64 && more > 0; ++u, --more) ++extra[u];
  }
  std::vector<jpeg_scan_info> script;
  // The first scan of a unit leaves out its lowest `extra[u]` bits. Unit 0 goes first because the
  // DC scan must precede any AC scan.
  for (int u = 0; u < 64; ++u) script.push_back(scan(u, u, 0, extra[static_cast<std::size_t>(u)]));
  // Counts down because each refinement must begin at the bit where the unit's previous scan
  // stopped. A unit with two extras is sent at bit 2, then 2 to 1, then 1 to 0.
  for (int bit = 9; bit >= 1; --bit) {
    for (int u = 0; u < 64; ++u) {
      if (extra[static_cast<std::size_t>(u)] >= bit) script.push_back(scan(u, u, bit, bit - 1));
    }
  }
  return encode_jpeg(width, height, true, script);
}

std::string repeat_jpeg_scan(const std::string& jpeg, std::size_t scan, int copies) {
  std::vector<std::size_t> sos;
  // Each search resumes where the previous scan's coded data ends, so the list holds the scans in
  // file order.
  for (std::size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", scan_end(jpeg, at))) {
    sos.push_back(at);
  }
  // `scan` counts from 0, and `at` throws when the file has no such scan. The copied range is the
  // scan header plus its coded data, so tables stored before it are not repeated.
  const std::size_t from = sos.at(scan);
  const std::size_t to = scan_end(jpeg, from);
  std::string out = jpeg.substr(0, to);
  // Starts at 1 because the original is already in `out`; one copy or fewer leaves the file as it
  // was.
  for (int i = 1; i < copies; ++i) out += jpeg.substr(from, to - from);
  return out + jpeg.substr(to);
}

std::string jpeg_with_repeated_scan(std::uint32_t width, std::uint32_t height, int copies) {
  // Index 1 is the first AC scan, which leaves the lowest bit to the third. The copies therefore
  // sit before the refinement that completes it.
  return repeat_jpeg_scan(encode_jpeg(width, height, true, {scan(0, 0, 0, 0), scan(1, 63, 0, 1), scan(1, 63, 1, 0)}),
                          1, copies);
}

std::string animated_webp_constant(std::uint32_t width, std::uint32_t height, int frames) {
  // A lossless bitstream with no transforms, no colour cache and a single
  // symbol in each of its five prefix codes: every pixel costs no bits.
  BitWriter bits;
  bits.put(0x2F, 8);
  bits.put(width - 1, 14);
  bits.put(height - 1, 14);
  bits.put(1, 1);  // alpha used
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // no meta prefix codes
  for (int code = 0; code < 5; ++code) {
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(1, 1);  // of eight bits
    // The codes come in the order green, red, blue, alpha, distance, so giving index 3 the value
    // 0xFF makes the picture opaque black.
    bits.put(code == 3 ? 0xFF : 0x00, 8);
  }
  std::string vp8l = bits.bytes();
  // The fields above take 98 bits, or 13 bytes, so the stream is 21 bytes for any picture size.
  vp8l.append(8, '\0');
  std::string anim;
  put_le(anim, 0, 4);  // background colour
  put_le(anim, 0, 2);  // loop count
  std::string chunks = webp_chunk("VP8X", vp8x_payload(width, height, true)) + webp_chunk("ANIM", anim);
  // Built once and appended per frame. Chunk header, 16 bytes of frame fields and the padded VP8L
  // chunk of 30 bytes make 54 bytes a frame.
  const std::string frame = webp_chunk("ANMF", anmf_payload(0, 0, width, height, webp_chunk("VP8L", vp8l)));
  for (int f = 0; f < frames; ++f) chunks += frame;
  return riff_webp(chunks);
}

std::string png_with_text(int chunks, std::size_t inflated_bytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // One repeated letter deflates to very little, so the file stays small next to the text it
  // expands to.
  std::string text(inflated_bytes, 'a');
  png_text entry{};
  entry.compression = PNG_TEXT_COMPRESSION_zTXt;
  entry.key = const_cast<char*>("Comment");
  entry.text = text.data();
  entry.text_length = text.size();
  // Set before `png_write_info`, which makes libpng write the text chunk ahead of the image data.
  png_set_text(png, info, &entry, 1);
  png_write_info(png, info);
  png_byte pixel = 0x80;
  png_write_row(png, &pixel);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The one zTXt chunk, compressed once, repeated.
  const std::size_t at = out.find("zTXt") - 4;
  // `at` is the chunk's length field, four bytes before its type, read here as a big-endian
  // number.
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(out[at])) << 24) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(out[at + 1])) << 16) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(out[at + 2])) << 8) |
                             static_cast<unsigned char>(out[at + 3]);
  // The 12 extra bytes are length, type and checksum, so a data length of 30 takes 42 bytes. The
  // checksum does not depend on position, so the copies stay valid.
  const std::string chunk = out.substr(at, length + 12);
  std::string copies;
  for (int i = 1; i < chunks; ++i) copies += chunk;
  return out.insert(at + chunk.size(), copies);
}

}  // namespace testing_support
