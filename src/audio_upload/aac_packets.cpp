#include "audio_upload/aac_packets.h"

#include <algorithm>

#include "audio_upload/aac_codebooks.h"

namespace audio_upload {
namespace {

using u128 = unsigned __int128;

// Error-resilient low complexity and low delay: the object types whose
// frames a decoder reads from a whole packet.
bool error_resilient(std::uint8_t object_type) { return object_type == 17 || object_type == 23; }

}  // namespace

AacPackets::AacPackets(const AacFraming& config)
    : config_(config),
      syntax_{config.object_type, config.rate_index, config.samples == 960},
      whole_packets_(error_resilient(config.object_type)) {}

std::optional<PacketSamples> AacPackets::next(std::string_view packet) {
  const PacketSamples one_frame{config_.samples, config_.rate};
  if (whole_packets_ || packet.empty()) return one_frame;
  // The frames at the config's rate and length, and all of them in units
  // of the clock every rate of the table divides.
  std::uint64_t config_frames = 0;
  bool other_frames = false;
  u128 units = 0;
  std::size_t at = 0;
  std::size_t nonzero = 0;  // a byte not zero at or past `at`, once found
  for (;;) {
    const std::optional<aac::Block> block = aac::read_block(packet.substr(at), syntax_);
    if (!block || block->coupling_only) return std::nullopt;
    if (block->plays) {
      const std::uint32_t samples = syntax_.frame_of_960 ? 960 : 1024;
      const std::uint32_t rate = aac::sampling_frequency(syntax_.rate_index);
      if (samples == config_.samples && rate == config_.rate) {
        ++config_frames;
      } else {
        other_frames = true;
      }
      units += u128(samples) * (kAdtsClock / rate);
    }
    at += block->length;
    // A decoder drops a rest of zero bytes; it reads any other rest as the
    // next block. Where the next byte not zero is was looked for once.
    if (nonzero < at) {
      nonzero = at;
      while (nonzero < packet.size() && packet[nonzero] == 0) ++nonzero;
    }
    if (nonzero >= packet.size()) break;
  }
  if (!other_frames) return PacketSamples{std::max<std::uint64_t>(config_frames, 1) * config_.samples, config_.rate};
  // The longer of the two, compared without dividing; the config's frame
  // when they are as long.
  if (units * config_.rate <= u128(config_.samples) * kAdtsClock) return one_frame;
  return PacketSamples{static_cast<std::uint64_t>(units), kAdtsClock};
}

}  // namespace audio_upload
