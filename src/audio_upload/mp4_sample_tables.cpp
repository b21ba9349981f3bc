#include "audio_upload/mp4_sample_tables.h"

namespace audio_upload::mp4 {

// The samples the time-to-sample entries count; none when the entries
// overrun the box.
std::optional<std::uint64_t> timed_samples(std::string_view stts) {
  if (stts.empty()) return 0;
  if (stts.size() < 8) return std::nullopt;
  const std::uint64_t entries = big_endian(stts, 4, 4);
  if (entries > (stts.size() - 8) / 8) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) total += big_endian(stts, 8 + 8 * i, 4);
  return total;
}

// The samples a composition-offset table covers; none when its entries
// overrun the box.
std::optional<u128> offset_samples(std::string_view ctts) {
  if (ctts.empty()) return 0;
  if (ctts.size() < 8) return std::nullopt;
  const std::uint64_t entries = big_endian(ctts, 4, 4);
  if (entries > (ctts.size() - 8) / 8) return std::nullopt;
  u128 total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) total += big_endian(ctts, 8 + 8 * i, 4);
  return total;
}

}  // namespace audio_upload::mp4
