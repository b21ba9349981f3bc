#include "audio_upload/mp4_sample_tables.h"

namespace audio_upload::mp4 {

// The samples a run-length table's entries count, summed without wrapping;
// none when the entries overrun the box.
std::optional<u128> run_samples(std::string_view table) {
  if (table.empty()) return 0;
  if (table.size() < 8) return std::nullopt;
  const std::uint64_t entries = big_endian(table, 4, 4);
  if (entries > (table.size() - 8) / 8) return std::nullopt;
  u128 total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) total += big_endian(table, 8 + 8 * i, 4);
  return total;
}

}  // namespace audio_upload::mp4
