#pragma once
// The frames of a native FLAC stream, counted from their own headers. A
// decoder plays every frame it meets, each opening with a header that
// carries the sync code and a checksum of its own; files joined end to end
// (each with its own "fLaC" and metadata between the frames) are played in
// full. The container reader's packets can hold several frames, or none it
// gives a duration, so the stream's bytes are read instead: every place
// that holds a header a decoder accepts counts that header's block, so no
// frame a decoder plays goes uncounted. Linear in the bytes: each place is
// looked at once, a header at most sixteen bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/sample_sum.h"

namespace audio_upload {

struct FlacFrameHeader {
  std::uint32_t samples = 0;  // the block size
  std::uint32_t rate = 0;     // 0: the stream's, from its STREAMINFO
  bool operator==(const FlacFrameHeader&) const = default;
};

// The frame header at the front of `bytes`: the sync code (fourteen bits
// and a zero), a block size, a rate, channel assignment and sample size a
// decoder accepts, the coded frame or sample number, the sizes and rate
// the codes defer to, and a CRC-8 that checks; none otherwise.
std::optional<FlacFrameHeader> flac_frame_header(std::string_view bytes);

// Where the first frame may stand: past an ID3v2 tag and the "fLaC"
// metadata blocks, read by their sizes; 0 when the stream does not open
// so.
std::size_t flac_frames_start(std::string_view bytes);

// Every frame header from `flac_frames_start` to the end, each block at
// its own rate or `stream_rate`; the sum, or none when a header's rate is
// none of them, or the rates met cannot be summed exactly.
std::optional<SampleSum> flac_stream_samples(std::string_view bytes, std::uint32_t stream_rate);

}  // namespace audio_upload
