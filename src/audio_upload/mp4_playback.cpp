#include "audio_upload/mp4_playback.h"

#include <algorithm>

namespace audio_upload::mp4 {

void Sound::add(std::string_view data, std::uint64_t duration) {
  const std::uint64_t plays = edits.plays(time, duration);
  if (plays == 0 && samples == leading_cut) ++leading_cut;
  // A sample no edit plays is still uploaded and transcribed.
  const std::uint64_t times = std::max<std::uint64_t>(plays, 1);
  if (codec == Codec::opus) {
    const std::optional<std::uint32_t> n = opus_packet_samples(data);
    malformed |= !n;
    opus_samples += n.value_or(0) * times;
  }
  played += times;
  time += duration;
  ++samples;
}

std::optional<Mp4Duration> Sound::duration() const {
  if (malformed) return std::nullopt;
  if (codec == Codec::opus) return Mp4Duration{opus_samples, 48'000};
  // Only the encoder's priming (2,112 samples at most) is free: the frames
  // the edit list cuts before the first one it plays, and no more of
  // them. An edit list can cut much more, which is still uploaded and
  // transcribed.
  const std::uint64_t priming = (2112u + aac.samples - 1) / aac.samples + 1;
  return Mp4Duration{(played - std::min(leading_cut, priming)) * aac.samples, aac.rate};
}

}  // namespace audio_upload::mp4
