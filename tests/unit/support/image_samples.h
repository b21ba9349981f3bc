#pragma once
// Small images encoded at test time with the same libraries the gateway
// decodes with, and hand-built headers for the limit cases.
#include <cstdint>
#include <string>

namespace testing_support {

// Pixel values vary, so every encoder has real data to compress.
std::string sample_png(std::uint32_t width, std::uint32_t height, bool alpha);
std::string sample_jpeg(std::uint32_t width, std::uint32_t height, bool grey);
std::string sample_gif(std::uint32_t width, std::uint32_t height, int frames);
std::string sample_webp(std::uint32_t width, std::uint32_t height, bool lossless);
// A two-frame animated WebP (VP8X canvas, ANIM, two ANMF frames).
std::string sample_animated_webp(std::uint32_t width, std::uint32_t height);

// A PNG whose IHDR declares the given size (colour type 6 = RGBA, 2 = RGB),
// followed by an IDAT chunk holding `idat` and IEND, checksums correct.
std::string png_with_header(std::uint32_t width, std::uint32_t height, int colour_type,
                            const std::string& idat);

// WebP container pieces.
std::string riff_webp(const std::string& chunks);
std::string webp_chunk(const std::string& code, const std::string& payload);
std::string vp8x_payload(std::uint32_t canvas_w, std::uint32_t canvas_h, bool animation);
std::string anmf_payload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                         const std::string& frame_chunks);
std::string vp8_header_payload(std::uint32_t w, std::uint32_t h, bool key_frame);
std::string vp8l_header_payload(std::uint32_t w, std::uint32_t h);

}  // namespace testing_support
