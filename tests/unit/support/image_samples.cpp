#include "support/image_samples.h"

#include <cstdio>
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

std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, int channels) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
  return p;
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c;
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  c += body;
  put_be32(c, eventstream::crc32(body));
  return c;
}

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
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
  out.resize(size);
  return out;
}

std::string sample_jpeg(std::uint32_t width, std::uint32_t height, bool grey) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  auto px = pixels(width, height, c.input_components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px.data() + std::size_t{c.next_scanline} * width * static_cast<std::size_t>(c.input_components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

std::string sample_gif(std::uint32_t width, std::uint32_t height, int frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map);
  std::vector<GifPixelType> row(width);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>((x + y + static_cast<std::uint32_t>(f)) & 3);
      EGifPutLine(gif, row.data(), static_cast<int>(width));
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string sample_webp(std::uint32_t width, std::uint32_t height, bool lossless) {
  auto px = pixels(width, height, 4);
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(width * 4);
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
  put_le(s, static_cast<std::uint32_t>(chunks.size() + 4), 4);
  s += "WEBP";
  s += chunks;
  return s;
}

std::string webp_chunk(const std::string& code, const std::string& payload) {
  std::string s = code;
  put_le(s, static_cast<std::uint32_t>(payload.size()), 4);
  s += payload;
  if (payload.size() % 2 == 1) s.push_back('\0');
  return s;
}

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
  put_le(p, x / 2, 3);
  put_le(p, y / 2, 3);
  put_le(p, w - 1, 3);
  put_le(p, h - 1, 3);
  put_le(p, 100, 3);  // duration
  p.push_back(0);     // blending and disposal
  return p + frame_chunks;
}

std::string vp8_header_payload(std::uint32_t w, std::uint32_t h, bool key_frame) {
  std::string p;
  p.push_back(key_frame ? 0x10 : 0x11);
  p.append(2, '\0');
  p += "\x9D\x01\x2A";
  put_le(p, w & 0x3FFF, 2);
  put_le(p, h & 0x3FFF, 2);
  return p;
}

std::string vp8l_header_payload(std::uint32_t w, std::uint32_t h) {
  std::string p;
  p.push_back(0x2F);
  put_le(p, (w - 1) | (h - 1) << 14, 4);
  return p;
}

std::string sample_animated_webp(std::uint32_t width, std::uint32_t height) {
  // The VP8L chunk of a still lossless file becomes each frame's bitstream.
  std::string still = sample_webp(width, height, true);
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
