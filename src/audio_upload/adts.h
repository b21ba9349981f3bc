#pragma once
// AAC packets that carry ADTS headers. A decoder given a packet that opens
// with the ADTS sync word reads the packet itself, not the track's config:
// each frame's header names its own rate and how many blocks of 1,024
// samples it holds, and the frames after the first are decoded in turn. A
// container's header can say anything about them, so they are counted
// from their own headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/measure.h"

namespace audio_upload {

// Every rate an ADTS header can name divides this one: frames of any of
// them are counted in its units, exactly.
inline constexpr std::uint32_t kAdtsClock = 28'224'000;

struct AdtsFrame {
  std::uint32_t rate = 0;
  std::uint32_t blocks = 0;  // raw data blocks, 1,024 samples each
  std::size_t length = 0;    // header included
  bool operator==(const AdtsFrame&) const = default;
};

// Whether `bytes` opens with the ADTS sync word (twelve one bits), which is
// what makes a decoder read a packet as ADTS.
bool opens_with_adts_sync(std::string_view bytes);

// The ADTS frame at the front of `bytes`: none unless it opens with the
// sync word, names layer 0 and one of the thirteen rates, and its length
// holds its header (seven bytes, nine with a checksum) and fits in `bytes`.
std::optional<AdtsFrame> adts_frame(std::string_view bytes);

// How long one AAC packet plays: `samples` at `rate` Hz.
struct PacketSamples {
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  bool operator==(const PacketSamples&) const = default;
};

// A raw packet is one frame as the track's config describes it. A packet
// that opens with the sync word is read frame by frame from its headers
// and counts the longer of its frames and the config's one frame, so a
// container's header never shortens it; none unless its frames tile it
// exactly (what a decoder makes of the bytes past the last header cannot
// be told).
std::optional<PacketSamples> aac_packet_samples(std::string_view packet, const AacFraming& config);

}  // namespace audio_upload
