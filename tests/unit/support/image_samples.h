#pragma once
// Small images encoded at test time with the same libraries the gateway
// decodes with, and hand-built headers for the limit cases.
#include <cstddef>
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

// Images at the decode-work bounds, small to send and costly to decode.
// A GIF of `frames` frames of one colour covering the whole screen, its LZW
// data written by hand at the longest codes (a few KB per 4096 x 4096 frame).
std::string gif_constant_frames(std::uint32_t width, std::uint32_t height, int frames);
// A valid progressive grey JPEG with exactly `scans` scans (2 to 640): each
// coefficient in a scan of its own, split further by successive
// approximation.
std::string progressive_jpeg(std::uint32_t width, std::uint32_t height, int scans);
// `jpeg` with its scan number `scan` (from 0) written `copies` times in a row.
std::string repeat_jpeg_scan(const std::string& jpeg, std::size_t scan, int copies);
// A progressive grey JPEG of three scans (DC; AC at one bit less; the AC
// refinement), with its second scan written `copies` times in a row.
std::string jpeg_with_repeated_scan(std::uint32_t width, std::uint32_t height, int copies);
// An animated WebP of `frames` whole-canvas lossless frames of one colour,
// each bitstream written by hand (a few bytes whatever its size).
std::string animated_webp_constant(std::uint32_t width, std::uint32_t height, int frames);
// A valid 1 x 1 PNG carrying `chunks` zTXt chunks, each inflating to
// `inflated_bytes` bytes of text.
std::string png_with_text(int chunks, std::size_t inflated_bytes);

// WebP container pieces.
std::string riff_webp(const std::string& chunks);
std::string webp_chunk(const std::string& code, const std::string& payload);
std::string vp8x_payload(std::uint32_t canvas_w, std::uint32_t canvas_h, bool animation);
std::string anmf_payload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                         const std::string& frame_chunks);
std::string vp8_header_payload(std::uint32_t w, std::uint32_t h, bool key_frame);
std::string vp8l_header_payload(std::uint32_t w, std::uint32_t h);

}  // namespace testing_support
