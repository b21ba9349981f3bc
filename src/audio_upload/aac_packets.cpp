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
      whole_packets_(error_resilient(config.object_type)),
      playing_rate_(config.rate),
      layout_(config.channels) {}

bool AacPackets::sure_to_map(const aac::Block& block, std::uint8_t layout) const {
  if (block.programs > 0) return block.program_maps_channels;
  return (layout == 1 || layout == 2) && block.singles_and_pairs == 1 && block.others == 0;
}

bool AacPackets::sure_to_map_by_tags(const aac::Block& block, std::uint8_t layout) const {
  constexpr std::uint64_t kSingleOfTag0 = 1;
  constexpr std::uint64_t kPairOfTag0 = std::uint64_t{1} << 16;
  if (block.programs > 0) return block.program_maps_channels;
  return (layout == 1 && block.elements == kSingleOfTag0) || (layout == 2 && block.elements == kPairOfTag0);
}

bool AacPackets::configure(const aac::Block& block, bool doubtful) {
  const bool configures = block.adts_channels || block.programs > 0;
  if (configures && doubtful) return false;
  if (block.adts_channels) {
    follows_ = *block.adts_channels != 0;
    if (follows_) {
      layout_ = *block.adts_channels;
      pending_ = true;
      by_tags_ = false;
    } else if (aac::sampling_frequency(syntax_.rate_index) != playing_rate_) {
      // The blocks are read at the header's rate from here: where the one
      // that plays next does not map, a decoder drops it and reads on at
      // the rate before, which a later program config would then play.
      pending_ = true;
      by_tags_ = true;
    }
  }
  if (block.programs > 0) {
    follows_ = true;
    layout_ = kProgramConfig;
    pending_ = true;
    by_tags_ = false;
  }
  if (!block.plays) return true;
  if (block.sbr && !follows_) return false;
  if (!pending_) return true;
  pending_ = false;
  return by_tags_ ? sure_to_map_by_tags(block, layout_) : sure_to_map(block, layout_);
}

std::optional<PacketSamples> AacPackets::next(std::string_view packet) {
  const PacketSamples one_frame{config_.samples, config_.rate};
  if (whole_packets_ || packet.empty()) return one_frame;
  // The samples played at the config's rate, and those at any other in
  // units of the clock every rate of the table divides.
  std::uint64_t config_samples = 0;
  u128 units = 0;
  std::size_t at = 0;
  std::size_t nonzero = 0;  // a byte not zero at or past `at`, once found
  bool doubtful = false;    // a block of the packet may not have mapped
  for (;;) {
    const std::optional<aac::Block> block = aac::read_block(packet.substr(at), syntax_);
    if (!block || block->coupling_only) return std::nullopt;
    if (!configure(*block, doubtful)) return std::nullopt;
    if (block->plays) {
      doubtful = doubtful || !sure_to_map(*block, layout_);
      if (follows_) playing_rate_ = aac::sampling_frequency(syntax_.rate_index);
      const std::uint32_t samples = syntax_.frame_of_960 ? 960 : 1024;
      if (playing_rate_ == config_.rate) {
        config_samples += samples;
      } else {
        units += u128(samples) * (kAdtsClock / playing_rate_);
      }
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
  if (units == 0) return PacketSamples{std::max<std::uint64_t>(config_samples, config_.samples), config_.rate};
  // The config's samples in the clock's units, rounded up where its rate
  // (written out) does not divide the clock; then the longer of that and
  // the config's one frame, compared without dividing.
  if (config_.rate != 0) units += (u128(config_samples) * kAdtsClock + config_.rate - 1) / config_.rate;
  if (units * config_.rate <= u128(config_.samples) * kAdtsClock) return one_frame;
  return PacketSamples{static_cast<std::uint64_t>(units), kAdtsClock};
}

}  // namespace audio_upload
