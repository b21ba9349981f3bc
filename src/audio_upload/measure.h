#pragma once
// The duration of uploaded audio, found without decoding it: the packets of
// its one audio track are read, and each packet's duration is counted by a
// rule chosen per codec. An ISO-MP4 file is measured from its own box tree
// and tables (mp4_tables.h), and refused whole when they do not prove its
// structure; Ogg, Matroska/WebM, WAVE, FLAC and MPEG audio are opened from
// memory by the container reader. The bytes come from a client, so that
// reader gets no way to reach anything but them (no protocol, no nested
// file), only those containers, a cap on single allocations and on streams,
// a bound on the packets read and a budget of CPU time; and it is shown
// them without anything it would inflate (reader_view.h): what a track's
// content encoding compresses is decoded here, charged before it is
// inflated.
//
// Where a packet carries the codec's own framing, what that framing says
// is counted, as a decoder reads it, not what the container's header
// implies: the raw data blocks and ADTS headers of AAC packets in any
// container (aac_packets.h), and every frame header of a native FLAC
// stream (flac_frames.h). An MPEG audio packet counts the longer of what
// the reader gives it and what its own header says, and each change of
// rate between frames the longer of the two frames once more: at a change
// a decoder plays up to half a frame more than the headers say, and the
// reader keeps the old rate's frame length for a few frames.
//
// Synchronous and CPU-bound: callers run it on the pool for long jobs. It
// reads the bytes in place: they must stay unchanged until it returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace audio_upload {

// Whole milliseconds (at least 1), or none when the audio is not a shape
// that can be measured. `container_hint` is the file name's extension.
// The container reader stops as soon as the packets counted pass
// `limit_milli`: the result is then the duration counted so far, over the
// limit, and the rest of the upload is not looked at (its cost grows with
// its packets, which a client chooses). An MP4 is read whole, in one pass
// whose cost grows with its bytes.
//
// The measurement takes at most `measurement_cpu_budget` of its thread's
// CPU time, in proportion to the upload: the container reader asks for it
// through its interrupt hook and its reads, the packet loop every few
// packets, the inflating of a compressed frame every 64 KiB it makes, an
// MP4's walk once it is done. Audio whose measurement runs out of it is
// not measured. What the reader works on between two asks is bounded by
// the bytes it reads: it is never shown anything it would inflate.
std::optional<std::uint64_t> measure_upload(std::string_view bytes, std::string_view container_hint,
                                            std::uint64_t limit_milli);
std::optional<std::uint64_t> measure_upload(std::string_view bytes, std::string_view container_hint,
                                            std::uint64_t limit_milli, std::chrono::nanoseconds cpu);
std::chrono::nanoseconds measurement_cpu_budget(std::size_t upload_bytes);

// How long one AAC frame lasts, `samples` at `rate` Hz, and what a raw
// data block's syntax depends on, read from the track's
// AudioSpecificConfig. The rate is the core coder's, which the config names
// first, so spectral band replication (which doubles the output rate, not
// the frame's duration) changes nothing; none for a config that is cut
// short or names a coder a decoder does not play (scalable, error-resilient
// scalable or long-term prediction, and any other).
struct AacFraming {
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;
  std::uint8_t object_type = 2;  // of the core coder
  std::uint8_t rate_index = 0;   // the sampling-frequency index; 15 when the rate is written out
  std::uint8_t channels = 0;     // the channel configuration; 0 where a program config lays them out
  bool operator==(const AacFraming&) const = default;
};
std::optional<AacFraming> aac_framing(std::string_view audio_specific_config);

// How long one MPEG audio frame plays, from the header it opens with:
// `samples` at `rate` Hz (384 for layer I, 1,152 for layer II and MPEG-1
// layer III, 576 for layer III of MPEG-2 and 2.5); none where the packet
// does not open with a valid header.
struct MpegAudioFrame {
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;
  bool operator==(const MpegAudioFrame&) const = default;
};
std::optional<MpegAudioFrame> mpeg_audio_frame(std::string_view packet);

// Samples at 48 kHz in one Opus packet, from its table-of-contents byte (and
// frame-count byte); none for a malformed packet or one over 120 ms.
std::optional<std::uint32_t> opus_packet_samples(std::string_view packet);

}  // namespace audio_upload
