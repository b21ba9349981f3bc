#include "audio_upload/aac_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "audio_upload/aac_bits.h"
#include "audio_upload/aac_codebooks.h"

namespace audio_upload::aac {
namespace {

// Syntax elements, by their three-bit id.
enum : unsigned { kSingle = 0, kPair = 1, kCoupling = 2, kLfe = 3, kData = 4, kProgram = 5, kFill = 6, kEnd = 7 };

constexpr unsigned kEightShort = 2;  // the window sequence of eight short windows
// Band types: 0 no lines; 1 to 11 a spectral codebook; 12 reserved; 13
// perceptual noise; 14 and 15 intensity stereo.
constexpr unsigned kReservedBand = 12;
constexpr unsigned kNoiseBand = 13;
constexpr unsigned kIntensityBands = 14;
// Eight groups of at most 15 short bands; a long window has at most 51.
constexpr std::size_t kMostBands = 128;
// The most channels a decoder lays out from a program config.
constexpr unsigned kMostChannels = 64;
// The fill element's extension payloads a decoder reads by their syntax
// or skips by their count.
constexpr unsigned kDynamicRange = 11;
constexpr unsigned kSbr = 13;
constexpr unsigned kSbrWithCheck = 14;

using BandTypes = std::array<std::uint8_t, kMostBands>;

// A channel stream's window: its sequence, the bands it codes, and how its
// short windows are grouped.
struct Window {
  unsigned sequence = 0;
  unsigned coded_bands = 0;
  unsigned groups = 1;
  std::array<std::uint8_t, 8> group_length{1};
  std::span<const std::uint16_t> offsets;  // of every band at its rate, and the last one's end
  bool predictor = false;

  bool eight_short() const { return sequence == kEightShort; }
  unsigned bands() const { return static_cast<unsigned>(offsets.size() - 1); }
};

class Reader {
 public:
  Reader(std::string_view bytes, const Syntax& syntax, const Codebooks& books)
      : bits_(bytes), syntax_(syntax), books_(books) {}

  Bits& bits() { return bits_; }

  // The elements up to ID_END; none where a decoder stops.
  std::optional<Block> elements() {
    // A decoder refuses a channel element of one type and tag met a third
    // time in a block: those met once, and twice, by type and tag.
    std::uint64_t once = 0;
    std::uint64_t twice = 0;
    bool channel = false;
    bool audio = false;
    Block block;
    bool unlisted = false;  // a channel element no program config before it lists
    for (;;) {
      const unsigned type = bits_.read(3);
      if (type == kEnd) break;
      const unsigned tag = bits_.read(4);
      if (type < kData) {
        const std::uint64_t element = std::uint64_t{1} << (type * 16 + tag);
        if ((twice & element) != 0) return std::nullopt;
        twice |= once & element;
        once |= element;
        std::uint8_t& count = type <= kPair ? block.singles_and_pairs : block.others;
        count = static_cast<std::uint8_t>(std::min(count + 1, 2));
        unlisted = unlisted || (listed_ & element) == 0;
      }
      if (type == kProgram) block.programs = static_cast<std::uint8_t>(std::min(block.programs + 1, 2));
      if (!element(type, tag, channel)) return std::nullopt;
      if (type < kData) {
        channel = true;
        audio = audio || type != kCoupling;
      }
      if (bits_.left() < 3) return std::nullopt;
    }
    block.length = (bits_.position() + 7) / 8;
    block.elements = once;
    block.plays = channel;
    block.coupling_only = channel && !audio;
    block.program_maps_channels = block.programs == 1 && !unlisted && listed_channels_ <= kMostChannels;
    block.sbr = sbr_;
    return block;
  }

 private:
  bool element(unsigned type, unsigned tag, bool after_channel) {
    switch (type) {
      case kSingle:
      case kLfe: {
        Window w;
        BandTypes types;
        return stream(false, w, types);
      }
      case kPair:
        return pair();
      case kCoupling:
        return coupling();
      case kData:
        return data();
      case kProgram:
        return program();
      case kFill:
        return fill(tag, after_channel);
      default:
        return false;
    }
  }

  // ics_info: a window sequence and shape, the bands coded, the grouping
  // of short windows, and a long window's prediction.
  bool window(Window& w) {
    bits_.skip(1);  // reserved; a decoder reads on
    w.sequence = bits_.read(2);
    bits_.skip(1);  // window shape
    w.groups = 1;
    w.group_length = {1};
    if (w.eight_short()) {
      w.coded_bands = bits_.read(4);
      for (int i = 0; i < 7; ++i) {
        if (bits_.flag()) {
          ++w.group_length[w.groups - 1];
        } else {
          w.group_length[w.groups++] = 1;
        }
      }
      w.offsets = band_offsets(syntax_.rate_index, true, syntax_.frame_of_960);
      w.predictor = false;
    } else {
      w.coded_bands = bits_.read(6);
      w.offsets = band_offsets(syntax_.rate_index, false, syntax_.frame_of_960);
      w.predictor = bits_.flag();
      if (w.predictor) {
        if (syntax_.object_type == 1) {
          if (bits_.flag()) {
            const unsigned reset_group = bits_.read(5);
            if (reset_group == 0 || reset_group > 30) return false;
          }
          bits_.skip(std::min(w.coded_bands, predicted_bands(syntax_.rate_index)));
        } else if (syntax_.object_type == 2) {
          return false;  // no prediction in low complexity
        } else if (bits_.flag()) {
          long_term_prediction(w.coded_bands);
        }
      }
    }
    return w.coded_bands <= w.bands();
  }

  void long_term_prediction(unsigned coded_bands) {
    bits_.skip(11 + 3);  // lag and coefficient
    bits_.skip(std::min(coded_bands, 40u));
  }

  // individual_channel_stream; `common` when its window was read for the
  // pair it belongs to.
  bool stream(bool common, Window& w, BandTypes& types) {
    const unsigned global_gain = bits_.read(8);
    if (!common && !window(w)) return false;
    if (!sections(w, types) || !scale_factors(global_gain, w, types)) return false;
    if (bits_.flag() && !pulses(w)) return false;
    if (bits_.flag() && !noise_shaping(w)) return false;
    if (bits_.flag()) gain_control(w);
    return spectral(w, types);
  }

  bool pair() {
    Window first;
    const bool common = bits_.flag();
    if (common) {
      if (!window(first)) return false;
      if (first.predictor && syntax_.object_type != 1 && bits_.flag()) long_term_prediction(first.coded_bands);
      const unsigned mid_side = bits_.read(2);
      if (mid_side == 3) return false;
      if (mid_side == 1) bits_.skip(std::size_t{first.groups} * first.coded_bands);
    }
    Window second = first;
    BandTypes types;
    return stream(common, first, types) && stream(common, second, types);
  }

  bool coupling() {
    const bool switched = bits_.flag();  // coupled after the transform: one gain each
    const unsigned coupled = bits_.read(3);
    unsigned gains = 0;
    for (unsigned c = 0; c <= coupled; ++c) {
      ++gains;
      const bool to_pair = bits_.flag();
      bits_.skip(4);
      if (to_pair && bits_.read(2) == 3) ++gains;
    }
    bits_.skip(1 + 1 + 2);  // domain, sign, scale
    Window w;
    BandTypes types;
    if (!stream(false, w, types)) return false;
    for (unsigned c = 1; c < gains; ++c) {
      const bool common_gain = switched || bits_.flag();
      if (common_gain) {
        scale_factor();
        continue;
      }
      for (unsigned i = 0; i < w.groups * w.coded_bands; ++i) {
        if (types[i] != 0) scale_factor();
      }
    }
    return true;
  }

  // section_data: each group's coded bands in runs of one band type.
  bool sections(const Window& w, BandTypes& types) {
    const unsigned length_bits = w.eight_short() ? 3 : 5;
    const unsigned escape = (1u << length_bits) - 1;
    unsigned at = 0;
    for (unsigned g = 0; g < w.groups; ++g) {
      unsigned band = 0;
      while (band < w.coded_bands) {
        const unsigned type = bits_.read(4);
        if (type == kReservedBand) return false;
        unsigned end = band;
        unsigned step = 0;
        do {
          step = bits_.read(length_bits);
          end += step;
          if (bits_.overrun() || end > w.coded_bands) return false;
        } while (step == escape);
        for (; band < end; ++band) types[at++] = static_cast<std::uint8_t>(type);
      }
    }
    return true;
  }

  int scale_factor() { return static_cast<int>(books_.scalefactor.take(bits_).index) - 60; }

  // scale_factor_data: the first noise band's energy in nine bits, every
  // other coded band's scale factor as a difference from the last.
  bool scale_factors(unsigned global_gain, const Window& w, const BandTypes& types) {
    int factor = static_cast<int>(global_gain);
    bool first_noise = true;
    for (unsigned i = 0; i < w.groups * w.coded_bands; ++i) {
      const unsigned type = types[i];
      if (type == 0) continue;
      if (type >= kIntensityBands) {
        scale_factor();
      } else if (type == kNoiseBand) {
        if (first_noise) {
          bits_.skip(9);
          first_noise = false;
        } else {
          scale_factor();
        }
      } else {
        factor += scale_factor();
        if (factor < 0 || factor > 255) return false;
      }
    }
    return true;
  }

  bool pulses(const Window& w) {
    if (w.eight_short()) return false;
    const unsigned count = bits_.read(2) + 1;
    const unsigned band = bits_.read(6);
    if (band >= w.bands()) return false;
    const unsigned end = w.offsets[w.bands()];
    unsigned at = w.offsets[band];
    for (unsigned i = 0; i < count; ++i) {
      at += bits_.read(5);
      if (at >= end) return false;
      bits_.skip(4);  // amplitude
    }
    return true;
  }

  // tns_data: filters of each window, their coefficients by their count.
  bool noise_shaping(const Window& w) {
    const bool shorts = w.eight_short();
    const unsigned largest_order = shorts ? 7 : syntax_.object_type == 1 ? 20 : 12;
    for (unsigned win = 0; win < (shorts ? 8u : 1u); ++win) {
      const unsigned filters = bits_.read(shorts ? 1 : 2);
      if (filters == 0) continue;
      const unsigned resolution = bits_.read(1);
      for (unsigned f = 0; f < filters; ++f) {
        bits_.skip(shorts ? 4 : 6);  // length
        const unsigned order = bits_.read(shorts ? 3 : 5);
        if (order > largest_order) return false;
        if (order == 0) continue;
        bits_.skip(1);  // direction
        const unsigned compress = bits_.read(1);
        bits_.skip(std::size_t{order} * (resolution + 3 - compress));
      }
    }
    return true;
  }

  // gain_control_data, by the window sequence's windows and the width of
  // each adjustment's location.
  void gain_control(const Window& w) {
    static constexpr std::array<std::array<unsigned, 3>, 4> kModes = {{{1, 0, 5}, {2, 1, 2}, {8, 0, 2}, {2, 1, 5}}};
    const std::array<unsigned, 3>& mode = kModes[w.sequence];
    const unsigned bands = bits_.read(2);
    for (unsigned b = 0; b < bands; ++b) {
      for (unsigned win = 0; win < mode[0]; ++win) {
        const unsigned adjustments = bits_.read(3);
        bits_.skip(adjustments * (4 + (win == 0 && mode[1] != 0 ? 4 : mode[2])));
      }
    }
  }

  // spectral_data: each band a codebook codes, in each window of its
  // group, tuple by tuple.
  bool spectral(const Window& w, const BandTypes& types) {
    unsigned at = 0;
    for (unsigned g = 0; g < w.groups; ++g) {
      for (unsigned band = 0; band < w.coded_bands; ++band) {
        const unsigned type = types[at++];
        if (type == 0 || type >= kReservedBand) continue;
        const unsigned lines = w.offsets[band + 1] - w.offsets[band];
        const unsigned tuples = lines / spectral_codebook(type).dimensions * w.group_length[g];
        if (!codewords(type, tuples)) return false;
      }
    }
    return true;
  }

  bool codewords(unsigned book, unsigned tuples) {
    const HuffmanTable& table = books_.spectral[book - 1];
    // In codebooks 1, 3, 5, 7 and 9 a tuple of zeros is the one-bit code 0,
    // with nothing after it: a run of zero bits is a run of such tuples.
    const bool zero_runs = (book & 1) != 0 && book < 11;
    while (tuples > 0) {
      if (zero_runs) {
        const std::uint32_t next = bits_.peek(32);
        if ((next >> 31) == 0) {
          const unsigned run = std::min<unsigned>(next == 0 ? 32 : std::countl_zero(next), tuples);
          bits_.skip(run);
          tuples -= run;
          continue;
        }
      }
      const Symbol s = table.take(bits_);
      bits_.skip(s.signs);
      for (unsigned e = 0; e < s.escapes; ++e) {
        // A prefix of up to eight ones, a zero, then as many bits as the
        // ones and four more.
        const unsigned ones = static_cast<unsigned>(std::countl_one(bits_.peek(32)));
        if (ones > 8) return false;
        bits_.skip(2 * ones + 5);
      }
      --tuples;
    }
    return true;
  }

  bool data() {
    const bool aligned = bits_.flag();
    std::size_t count = bits_.read(8);
    if (count == 255) count += bits_.read(8);
    if (aligned) bits_.align();
    if (bits_.left() < static_cast<std::int64_t>(8 * count)) return false;
    bits_.skip(8 * count);
    return true;
  }

  // program_config_element: a decoder reads its channel lists for a layout
  // and skips its comment by the comment's length.
  bool program() {
    bits_.skip(2 + 4);  // object type, sampling-frequency index
    const unsigned front = bits_.read(4);
    const unsigned side = bits_.read(4);
    const unsigned back = bits_.read(4);
    const unsigned lfe = bits_.read(2);
    const unsigned data = bits_.read(3);
    const unsigned coupling = bits_.read(4);
    for (unsigned mixdown : {4u, 4u, 3u}) {
      if (bits_.flag()) bits_.skip(mixdown);
    }
    // The decoder's check counts each coupling channel's tag twice.
    if (bits_.left() < 5 * (front + side + back + coupling) + 4 * (lfe + data + coupling)) return false;
    // The channels it lays out, by element type and tag, for the channel
    // elements after it (coupling channels are not judged: any of them
    // leaves the block unsure).
    listed_ = 0;
    listed_channels_ = 0;
    for (unsigned i = 0; i < front + side + back; ++i) {
      const bool pair = bits_.flag();
      listed_ |= std::uint64_t{1} << ((pair ? kPair : kSingle) * 16 + bits_.read(4));
      listed_channels_ += pair ? 2 : 1;
    }
    for (unsigned i = 0; i < lfe; ++i) listed_ |= std::uint64_t{1} << (kLfe * 16 + bits_.read(4));
    listed_channels_ += lfe;
    bits_.skip(4 * data + 5 * coupling);
    bits_.align();
    const std::size_t comment = std::size_t{bits_.read(8)} * 8;
    if (bits_.left() < static_cast<std::int64_t>(comment)) return false;
    bits_.skip(comment);
    return true;
  }

  // fill_element: extension payloads within its count. Spectral band
  // replication and parametric stereo are skipped by the count, unless no
  // channel came before in the block: then a decoder reads on from the
  // payload's type as elements. Dynamic range control is read by its own
  // syntax and counts the bytes it read.
  bool fill(unsigned tag, bool after_channel) {
    int count = static_cast<int>(tag);
    if (count == 15) count += static_cast<int>(bits_.read(8)) - 1;
    if (bits_.left() < 8 * count) return false;
    while (count > 0) {
      const unsigned type = bits_.read(4);
      if (type == kSbr || type == kSbrWithCheck) {
        if (!after_channel) return true;
        sbr_ = true;
      }
      if (type == kDynamicRange) {
        count -= dynamic_range();
      } else {
        bits_.skip(8 * static_cast<std::size_t>(count) - 4);
        count = 0;
      }
    }
    return true;
  }

  // dynamic_range_info, and the bytes a decoder counts for it.
  int dynamic_range() {
    int bytes = 1;
    unsigned bands = 1;
    if (bits_.flag()) {
      bits_.skip(4 + 4);  // program tag, reserved
      ++bytes;
    }
    if (bits_.flag()) {
      // Seven channels' flags and a flag for seven more, up to 63 in all
      // (the decoder reads no flag after its ninth seven).
      unsigned excluded = 0;
      do {
        bits_.skip(7);
        excluded += 7;
      } while (excluded < 57 && bits_.flag());
      bytes += static_cast<int>(excluded / 7);
    }
    if (bits_.flag()) {
      bands += bits_.read(4);
      bits_.skip(4);  // interpolation
      ++bytes;
      bits_.skip(8 * bands);
      bytes += static_cast<int>(bands);
    }
    if (bits_.flag()) {
      bits_.skip(7 + 1);  // reference level, reserved
      ++bytes;
    }
    bits_.skip(8 * bands);
    return bytes + static_cast<int>(bands);
  }

  Bits bits_;
  const Syntax& syntax_;
  const Codebooks& books_;
  // The channel elements the last program config lists, one bit by type
  // and tag as `elements` keeps them, and the channels they make.
  std::uint64_t listed_ = 0;
  unsigned listed_channels_ = 0;
  bool sbr_ = false;  // a fill element after a channel carried SBR
};

// The ADTS header at the front of a block, as a decoder reads it: only its
// sync word, rate index and length are checked; its profile, rate and
// checksum change how the block is read, and its channel configuration
// what the rate played does after it. False where a decoder stops.
bool adts_header(Bits& bits, Syntax& syntax, std::uint8_t& channels) {
  bits.skip(12 + 1 + 2);  // sync word, MPEG version, layer
  const bool checksum = !bits.flag();
  const unsigned profile = bits.read(2);
  const unsigned rate_index = bits.read(4);
  bits.skip(1);  // private
  channels = static_cast<std::uint8_t>(bits.read(3));
  bits.skip(1 + 1 + 1 + 1);  // original, home, copyright
  const unsigned length = bits.read(13);
  bits.skip(11 + 2);  // buffer fullness, blocks
  if (rate_index > 12 || length < 7) return false;
  if (checksum) bits.skip(16);
  syntax = Syntax{static_cast<std::uint8_t>(profile + 1), static_cast<std::uint8_t>(rate_index), false};
  return true;
}

}  // namespace

std::optional<Block> read_block(std::string_view bytes, Syntax& syntax) {
  const Codebooks* books = codebooks();
  if (books == nullptr) return std::nullopt;
  Reader reader(bytes, syntax, *books);
  std::optional<std::uint8_t> adts_channels;
  if (reader.bits().peek(12) == 0xFFF) {
    std::uint8_t channels = 0;
    if (!adts_header(reader.bits(), syntax, channels)) return std::nullopt;
    adts_channels = channels;
  }
  if (syntax.object_type < 1 || syntax.object_type > 4 || syntax.rate_index > 12) return std::nullopt;
  std::optional<Block> block = reader.elements();
  if (block) block->adts_channels = adts_channels;
  return block;
}

}  // namespace audio_upload::aac
