#pragma once
// How long each AAC packet of a track plays, as a decoder reads it. The
// decoder reads the packet itself, not the container's idea of it: raw
// data block after raw data block (aac_blocks.h), each holding a channel
// playing one frame, with ADTS headers wherever a block opens with the
// sync word, whose rate and profile then hold for the blocks after them.
// A container's header can say anything about the packet, so it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/aac_blocks.h"
#include "audio_upload/measure.h"

namespace audio_upload {

// Every rate an ADTS header can name divides this one: frames of any of
// them are counted in its units, exactly.
inline constexpr std::uint32_t kAdtsClock = 28'224'000;

// How long one AAC packet plays: `samples` at `rate` Hz.
struct PacketSamples {
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  bool operator==(const PacketSamples&) const = default;
};

// The packets of one track, given in decode order: what a header inside a
// packet changes holds for the packets after it, as it does in a decoder.
class AacPackets {
 public:
  explicit AacPackets(const AacFraming& config = {});

  const AacFraming& config() const { return config_; }

  // The frames of the next packet, and never less than the config's one
  // frame, so a container's header never shortens a packet; none where a
  // decoder stops on the packet (a block it cannot read, bytes past the
  // last block that are not another, a block of coupling channels alone,
  // which plays at a rate the container sets).
  //
  // The error-resilient coders are read a packet to a frame: a decoder
  // takes the whole packet as one frame whatever it holds.
  std::optional<PacketSamples> next(std::string_view packet);

 private:
  AacFraming config_;
  aac::Syntax syntax_;
  bool whole_packets_ = false;
};

}  // namespace audio_upload
