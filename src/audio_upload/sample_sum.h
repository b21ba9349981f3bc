#pragma once
// A sum of sample counts taken at a few rates, kept exact: in units of the
// least common multiple of the rates met so far, scaled up when a new rate
// comes. A stream whose frames each name their own rate (ADTS, FLAC) is
// summed as exactly as one of a single rate, and rounded once, at the end.

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

namespace audio_upload {

class SampleSum {
 public:
  using u128 = unsigned __int128;

  // Adds `samples` at `rate` Hz; false (and the sum is spoiled) for a rate
  // of 0, a common multiple past `kMostPerSecond` (only rates chosen not to
  // divide each other get there) or a sum past 128 bits.
  bool add(u128 samples, std::uint64_t rate) {
    if (spoiled_ || rate == 0) return spoil();
    if (per_second_ % rate != 0) {
      const u128 common = u128(per_second_) / std::gcd(per_second_, rate) * rate;
      if (common > kMostPerSecond) return spoil();
      const auto scale = static_cast<std::uint64_t>(common / per_second_);
      if (units_ > std::numeric_limits<u128>::max() / scale) return spoil();
      units_ *= scale;
      per_second_ = static_cast<std::uint64_t>(common);
    }
    const std::uint64_t each = per_second_ / rate;
    if (samples > (std::numeric_limits<u128>::max() - units_) / each) return spoil();
    units_ += samples * each;
    return true;
  }

  bool spoiled() const { return spoiled_; }
  // The sum: `units()` of 1/`per_second()` seconds.
  u128 units() const { return units_; }
  std::uint64_t per_second() const { return per_second_; }

  // Whether the sum lasts longer than `milli` milliseconds.
  bool longer_than(std::uint64_t milli) const { return units_ * 1000u >= (u128(milli) + 1) * per_second_; }

 private:
  // Each rate is at most 2^24 Hz: a common multiple of 2^62 leaves a sum of
  // 26 MiB of frames far inside 128 bits.
  static constexpr u128 kMostPerSecond = u128{1} << 62;

  bool spoil() {
    spoiled_ = true;
    return false;
  }

  u128 units_ = 0;
  std::uint64_t per_second_ = 1;
  bool spoiled_ = false;
};

}  // namespace audio_upload
