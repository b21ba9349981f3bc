/*
 * Serves the constant tables an AAC block reader looks up by codebook number or sampling-frequency
 * index. The raw arrays come from an include inside the unnamed namespace; here they are wrapped
 * in spans and grouped, so a lookup copies no table. What the accessors hand out by reference or
 * span points at static storage, and callers may keep it.
 */
#include "audio_upload/aac_codebooks.h"

#include <array>

namespace audio_upload::aac {
namespace {

#include "audio_upload/aac_codebooks.inc"

// The spectral codes, widened to the scale-factor codebook's width.
template <std::size_t N>
constexpr std::array<std::uint32_t, N> widened(const std::uint16_t (&codes)[N]) {
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = codes[i];
  return out;
}

// These need static storage, because the spans in kSpectral point into them.
constexpr auto kWide1 = widened(kCodes1);
constexpr auto kWide2 = widened(kCodes2);
constexpr auto kWide3 = widened(kCodes3);
constexpr auto kWide4 = widened(kCodes4);
constexpr auto kWide5 = widened(kCodes5);
constexpr auto kWide6 = widened(kCodes6);
constexpr auto kWide7 = widened(kCodes7);
constexpr auto kWide8 = widened(kCodes8);
constexpr auto kWide9 = widened(kCodes9);
constexpr auto kWide10 = widened(kCodes10);
constexpr auto kWide11 = widened(kCodes11);

// Row order is the codebook number less one. The fields are dimensions, values, is_signed and
// largest: in the first row, four values of 0 to 2, less 1, give -1 to 1.
const std::array<SpectralCodebook, 11> kSpectral = {{
    {{kWide1, kBits1}, 4, 3, true, 1},
    {{kWide2, kBits2}, 4, 3, true, 1},
    {{kWide3, kBits3}, 4, 3, false, 2},
    {{kWide4, kBits4}, 4, 3, false, 2},
    {{kWide5, kBits5}, 2, 9, true, 4},
    {{kWide6, kBits6}, 2, 9, true, 4},
    {{kWide7, kBits7}, 2, 8, false, 7},
    {{kWide8, kBits8}, 2, 8, false, 7},
    {{kWide9, kBits9}, 2, 13, false, 12},
    {{kWide10, kBits10}, 2, 13, false, 12},
    {{kWide11, kBits11}, 2, 17, false, 16},
}};

const Codebook kScalefactor{kScalefactorCodes, kScalefactorBits};

// The band tables each sampling-frequency index uses (96 and 88.2 kHz
// share one, and so on down to 8 and 7.35 kHz).
struct Bands {
  std::span<const std::uint16_t> long_window;
  std::span<const std::uint16_t> short_window;
  std::span<const std::uint16_t> long_960;
  std::span<const std::uint16_t> short_120;
};

const Bands kAt96{kBands1024At96, kBands128At96, kBands960At96, kBands120At96};
// Some rates borrow tables: 64 kHz takes its short windows from 96 kHz, and 32 kHz differs from 48
// kHz only in the long window of 1,024 lines.
const Bands kAt64{kBands1024At64, kBands128At96, kBands960At64, kBands120At96};
const Bands kAt48{kBands1024At48, kBands128At48, kBands960At48, kBands120At48};
const Bands kAt32{kBands1024At32, kBands128At48, kBands960At48, kBands120At48};
const Bands kAt24{kBands1024At24, kBands128At24, kBands960At24, kBands120At24};
const Bands kAt16{kBands1024At16, kBands128At16, kBands960At16, kBands120At16};
const Bands kAt8{kBands1024At8, kBands128At8, kBands960At8, kBands120At8};

// Must stay in the order of kRates below: index 5 is 32000 there and kAt32 here.
const std::array<const Bands*, 13> kBandsByRate = {&kAt96, &kAt96, &kAt64, &kAt48, &kAt48, &kAt32, &kAt24,
                                                   &kAt24, &kAt16, &kAt16, &kAt16, &kAt8,  &kAt8};

}  // namespace

const Codebook& scalefactor_codebook() { return kScalefactor; }

// Number 0 wraps round to a huge index, so at() throws for it as it does for 12 and above.
const SpectralCodebook& spectral_codebook(unsigned number) { return kSpectral.at(number - 1); }

std::span<const std::uint16_t> band_offsets(unsigned rate_index, bool short_window, bool frame_of_960) {
  // Throws std::out_of_range for indexes 13 and up, where sampling_frequency returns 0 instead.
  const Bands& b = *kBandsByRate.at(rate_index);
  if (frame_of_960) return short_window ? b.short_120 : b.long_960;
  return short_window ? b.short_window : b.long_window;
}

unsigned predicted_bands(unsigned rate_index) { return kPredictedBands[rate_index]; }

std::uint32_t sampling_frequency(unsigned rate_index) {
  static constexpr std::array<std::uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                           22050, 16000, 12000, 11025, 8000,  7350};
  return rate_index < kRates.size() ? kRates[rate_index] : 0;
}

}  // namespace audio_upload::aac
