#include "audio_upload/aac_bits.h"

#include <algorithm>

namespace audio_upload::aac {
namespace {

// The sign bits and escapes that follow a spectral symbol: one sign for
// each value not 0 in an unsigned codebook, one escape for each 16 in
// codebook 11.
Symbol spectral_symbol(const SpectralCodebook& book, std::uint16_t index, std::uint8_t length) {
  Symbol s{index, length, 0, 0};
  unsigned rest = index;
  for (unsigned d = 0; d < book.dimensions; ++d) {
    const unsigned value = rest % book.values;
    rest /= book.values;
    if (!book.is_signed && value != 0) ++s.signs;
    if (book.values == 17 && value == 16) ++s.escapes;
  }
  return s;
}

}  // namespace

std::optional<HuffmanTable> HuffmanTable::build(const Codebook& book, const SpectralCodebook* spectral) {
  if (book.codes.size() != book.bits.size() || book.codes.empty() || book.codes.size() > 0xFFFF) return std::nullopt;
  HuffmanTable t;
  t.entries_.resize(std::size_t{1} << kPrimary);
  // How many bits past the first `kPrimary` the longest code under each
  // first part takes.
  std::vector<std::uint8_t> below(t.entries_.size(), 0);
  for (std::size_t i = 0; i < book.codes.size(); ++i) {
    const unsigned length = book.bits[i];
    if (length == 0 || length > kLongest || (book.codes[i] >> length) != 0) return std::nullopt;
    if (length > kPrimary) {
      const std::uint32_t first = book.codes[i] >> (length - kPrimary);
      below[first] = std::max<std::uint8_t>(below[first], static_cast<std::uint8_t>(length - kPrimary));
    }
  }
  std::vector<bool> filled(t.entries_.size(), false);
  for (std::size_t first = 0; first < below.size(); ++first) {
    if (below[first] == 0) continue;
    if (t.entries_.size() + (std::size_t{1} << below[first]) > 0xFFFF) return std::nullopt;
    t.entries_[first] = {static_cast<std::uint16_t>(t.entries_.size()), 0, below[first]};
    filled[first] = true;
    t.entries_.resize(t.entries_.size() + (std::size_t{1} << below[first]));
    filled.resize(t.entries_.size(), false);
  }
  // Each code fills the entries it begins; two codes filling one entry
  // are not a prefix code.
  auto fill = [&](std::size_t from, std::size_t count, const Entry& entry) {
    for (std::size_t k = from; k < from + count; ++k) {
      if (filled[k]) return false;
      filled[k] = true;
      t.entries_[k] = entry;
    }
    return true;
  };
  for (std::size_t i = 0; i < book.codes.size(); ++i) {
    const unsigned length = book.bits[i];
    const std::uint32_t code = book.codes[i];
    const Symbol s = spectral != nullptr ? spectral_symbol(*spectral, static_cast<std::uint16_t>(i),
                                                           static_cast<std::uint8_t>(length))
                                         : Symbol{static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(length)};
    const Entry entry{s.index, s.length, static_cast<std::uint8_t>(s.signs | s.escapes << 4)};
    bool placed = false;
    if (length <= kPrimary) {
      placed = fill(std::size_t{code} << (kPrimary - length), std::size_t{1} << (kPrimary - length), entry);
    } else {
      const Entry& second = t.entries_[code >> (length - kPrimary)];
      const unsigned rest_bits = length - kPrimary;
      const std::uint32_t rest = code & ((1u << rest_bits) - 1);
      placed = fill(second.at + (std::size_t{rest} << (second.extra - rest_bits)),
                    std::size_t{1} << (second.extra - rest_bits), entry);
    }
    if (!placed) return std::nullopt;
  }
  // Complete: no string of bits begins with no code.
  if (!std::all_of(filled.begin(), filled.end(), [](bool f) { return f; })) return std::nullopt;
  return t;
}

const Codebooks* codebooks() {
  static const std::optional<Codebooks> built = []() -> std::optional<Codebooks> {
    Codebooks c;
    std::optional<HuffmanTable> sf = HuffmanTable::build(scalefactor_codebook(), nullptr);
    if (!sf) return std::nullopt;
    c.scalefactor = std::move(*sf);
    for (unsigned n = 1; n <= 11; ++n) {
      std::optional<HuffmanTable> t = HuffmanTable::build(spectral_codebook(n).book, &spectral_codebook(n));
      if (!t) return std::nullopt;
      c.spectral.push_back(std::move(*t));
    }
    return c;
  }();
  return built ? &*built : nullptr;
}

}  // namespace audio_upload::aac
