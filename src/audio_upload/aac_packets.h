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
//
// A decoder reads every block after an ADTS header with the header's rate,
// but the rate its frames play at follows the header only once its output
// is configured by it: by a header of channel configuration 1 to 7 whose
// layout maps the channels of the block that plays, or by a program config
// listing them. After a header of configuration 0 and no program config,
// frames play on at the rate they played at before (the track's, at
// first), however the blocks are read.
//
// What is counted is never below what a decoder plays. Where the decoder's
// configuration cannot be followed from the packets' structure, the track
// is refused rather than guessed at:
// - the first block that plays after a new layout may not map to it (a
//   decoder drops such a block and the rest of its packet, and goes back
//   to the configuration before, rate and all); a header of configuration
//   0 at a rate other than the one frames play at is such a layout, under
//   which a decoder maps channels by their tags alone, as the layout
//   before laid them out;
// - a header or program config follows, in the same packet, a block the
//   layout in force may not map (the decoder may have dropped the rest of
//   the packet before reaching it);
// - a block carries spectral band replication while frames play on at a
//   rate a header of configuration 0 kept (the decoder then plays twice
//   the frame's samples at the kept rate).
// Sure to map: one single or pair channel and nothing else under a mono or
// stereo layout (the track's own, or a header's), or a program config
// listing every channel after it in the same block. By tags alone: the
// single channel of tag 0 under a mono layout, the pair of tag 0 under a
// stereo one, or a program config as above.
class AacPackets {
 public:
  explicit AacPackets(const AacFraming& config = {});

  const AacFraming& config() const { return config_; }

  // The frames of the next packet, and never less than the config's one
  // frame, so a container's header never shortens a packet; none where a
  // decoder stops on the packet (a block it cannot read, bytes past the
  // last block that are not another, a block of coupling channels alone,
  // which plays at a rate the container sets), and none where the
  // decoder's configuration can no longer be followed (above).
  //
  // The error-resilient coders are read a packet to a frame: a decoder
  // takes the whole packet as one frame whatever it holds.
  std::optional<PacketSamples> next(std::string_view packet);

 private:
  // What configured the decoder's output last: the channel configuration
  // of the track or of a header, or a program config.
  static constexpr std::uint8_t kProgramConfig = 8;

  // Whether the decoder's configuration is still followed after `block`;
  // `doubtful` when a block before it in the packet may not have mapped.
  bool configure(const aac::Block& block, bool doubtful);
  bool sure_to_map(const aac::Block& block, std::uint8_t layout) const;
  bool sure_to_map_by_tags(const aac::Block& block, std::uint8_t layout) const;

  AacFraming config_;
  aac::Syntax syntax_;
  bool whole_packets_ = false;
  std::uint32_t playing_rate_ = 0;
  // Frames play at the rate blocks are read at, or stay where they were
  // (after a header of configuration 0).
  bool follows_ = true;
  std::uint8_t layout_ = 0;
  // A layout no block has played under yet; one of tags alone.
  bool pending_ = false;
  bool by_tags_ = false;
};

}  // namespace audio_upload
