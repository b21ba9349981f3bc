#pragma once
// The published tables a raw AAC data block is read by: the scale-factor
// codebook, the eleven spectral codebooks, the sampling frequencies, and
// where the scale-factor bands of a window begin at each of them.

#include <cstdint>
#include <span>

namespace audio_upload::aac {

// A Huffman codebook: each symbol's code in its low `bits[i]` bits.
struct Codebook {
  std::span<const std::uint32_t> codes;
  std::span<const std::uint8_t> bits;
};

// A spectral codebook's tuples: of `dimensions` values, each one of
// `values` (0 to `values` - 1, less `largest` in a signed codebook, which
// carries no sign bits). In codebook 11 the value 16 is an escape.
struct SpectralCodebook {
  Codebook book;
  unsigned dimensions = 0;
  unsigned values = 0;
  bool is_signed = false;
  unsigned largest = 0;  // the largest absolute value
};

// Index i codes the difference i - 60 between two scale factors.
const Codebook& scalefactor_codebook();
// Codebooks 1 to 11.
const SpectralCodebook& spectral_codebook(unsigned number);

// Where each band of a window begins, in spectral lines, and where the
// last one ends: for the sampling-frequency index `rate_index` (0 to 12),
// a long window or one of eight short ones, of a frame of 1,024 lines or
// of 960. Band widths are multiples of four.
std::span<const std::uint16_t> band_offsets(unsigned rate_index, bool short_window, bool frame_of_960);

// The long-window bands that Main profile's prediction may mark.
unsigned predicted_bands(unsigned rate_index);

// The sampling frequencies of indexes 0 to 12 (96 kHz down to 7.35 kHz);
// 0 for the reserved indexes 13 and 14 and for 15, which writes the rate
// out.
std::uint32_t sampling_frequency(unsigned rate_index);

}  // namespace audio_upload::aac
