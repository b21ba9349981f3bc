#pragma once
// Reading AAC's bitstreams (an AudioSpecificConfig, a raw data block) bit
// by bit, most significant first, over their own bytes (nothing is
// copied), and a block's Huffman codes through tables built once from the
// published codebooks.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "audio_upload/aac_codebooks.h"

namespace audio_upload::aac {

// A position in a run of bytes. A read past their end gives zeros, as a
// decoder's does, and leaves the position past the end: `overrun()` tells,
// and the block that did it is one a decoder stops on.
class Bits {
 public:
  explicit Bits(std::string_view bytes) : bytes_(bytes), size_(bytes.size() * 8) {}

  std::size_t position() const { return position_; }
  bool overrun() const { return position_ > size_; }
  // The bits left, negative past the end.
  std::int64_t left() const { return static_cast<std::int64_t>(size_) - static_cast<std::int64_t>(position_); }

  // The next `n` bits (at most 32) without taking them.
  std::uint32_t peek(unsigned n) const {
    if (n == 0) return 0;
    return static_cast<std::uint32_t>(window() >> (64 - n));
  }
  std::uint32_t read(unsigned n) {
    const std::uint32_t v = peek(n);
    position_ += n;
    return v;
  }
  bool flag() { return read(1) != 0; }
  void skip(std::size_t n) { position_ += n; }
  // To the next byte's start.
  void align() { position_ = (position_ + 7) & ~std::size_t{7}; }

 private:
  // The next 64 bits, zeros past the end.
  std::uint64_t window() const {
    const std::size_t byte = position_ / 8;
    std::uint64_t v = 0;
    if (byte + 9 <= bytes_.size()) {
      std::memcpy(&v, bytes_.data() + byte, 8);
      v = byteswap(v);
      const unsigned shift = position_ % 8;
      if (shift != 0) v = v << shift | static_cast<std::uint8_t>(bytes_[byte + 8]) >> (8 - shift);
      return v;
    }
    for (std::size_t i = 0; i < 9; ++i) {
      const std::uint64_t b = byte + i < bytes_.size() ? static_cast<std::uint8_t>(bytes_[byte + i]) : 0;
      const int at = 56 - 8 * static_cast<int>(i) + static_cast<int>(position_ % 8);
      v |= at >= 0 ? b << at : b >> -at;
    }
    return v;
  }

  static std::uint64_t byteswap(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return __builtin_bswap64(v);
  }

  std::string_view bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// One symbol of a codebook: its index, the length of its code, and for a
// spectral codebook the sign bits and escapes that follow it.
struct Symbol {
  std::uint16_t index = 0;
  std::uint8_t length = 0;
  std::uint8_t signs = 0;
  std::uint8_t escapes = 0;
};

// A codebook's decoding table: the first `kPrimary` bits of a code lead to
// its symbol, or to a second table for the rest of a longer code. Built
// only from a complete prefix code (every string of bits begins with
// exactly one code), so every lookup finds a symbol.
class HuffmanTable {
 public:
  static constexpr unsigned kPrimary = 10;
  static constexpr unsigned kLongest = 20;  // past every code of AAC's codebooks

  // None unless the codebook is a complete prefix code of codes no longer
  // than `kLongest` bits.
  static std::optional<HuffmanTable> build(const Codebook& book, const SpectralCodebook* spectral);

  // The symbol at the front of `bits`, taken with its code.
  Symbol take(Bits& bits) const {
    const std::uint32_t next = bits.peek(kLongest);
    Entry e = entries_[next >> (kLongest - kPrimary)];
    if (e.length == 0) e = entries_[e.at + ((next >> (kLongest - kPrimary - e.extra)) & ((1u << e.extra) - 1))];
    bits.skip(e.length);
    return Symbol{e.at, e.length, static_cast<std::uint8_t>(e.extra & 15), static_cast<std::uint8_t>(e.extra >> 4)};
  }

 private:
  // A symbol (its index, code length, and signs and escapes four bits
  // each), or, with a length of 0, where a second table of `extra` bits
  // starts.
  struct Entry {
    std::uint16_t at = 0;
    std::uint8_t length = 0;
    std::uint8_t extra = 0;
  };

  std::vector<Entry> entries_;
};

// The tables of the scale-factor codebook and of spectral codebooks 1 to
// 11, built once for the process.
struct Codebooks {
  HuffmanTable scalefactor;
  std::vector<HuffmanTable> spectral;  // [0] is codebook 1
};
// None when a transcribed codebook is not a complete prefix code.
const Codebooks* codebooks();

}  // namespace audio_upload::aac
