#include "audio_upload/mp4_playback.h"

#include <algorithm>

namespace audio_upload::mp4 {

void Sound::add(std::string_view data, std::uint64_t duration, std::int64_t offset) {
  const auto decoded = static_cast<__int128>(time);
  const std::uint64_t plays = edits.plays(decoded, duration);
  time += duration;
  count(data, plays, plays == 0 && edits.plays(decoded + offset, duration) == 0);
}

void Sound::add_fragment(std::string_view data) { count(data, 1, false); }

void Sound::count(std::string_view data, std::uint64_t plays, bool unplayed) {
  ++samples;
  // A sample no edit plays is still uploaded and transcribed.
  const std::uint64_t times = std::max<std::uint64_t>(plays, 1);
  if (codec == Codec::opus) {
    const std::optional<std::uint32_t> n = opus_packet_samples(data);
    malformed |= !n || !played.add(std::uint64_t{*n} * times, 48'000);
    return;
  }
  // Every packet is read, a cut one too: a decoder decodes it, and what it
  // holds can change how the packets after it are read.
  const std::optional<PacketSamples> packet = aac.next(data);
  if (!packet) {
    malformed = true;
    return;
  }
  // Only the encoder's priming (2,112 samples at most) is free: the frames
  // the edit list cuts before the first one it plays, and no more of
  // them; a packet longer than the config's one frame is never free. An
  // edit list can cut much more, which is still uploaded and transcribed.
  const AacFraming& config = aac.config();
  const std::uint64_t priming = (2112u + config.samples - 1) / config.samples + 1;
  const bool one_frame = *packet == PacketSamples{config.samples, config.rate};
  if (unplayed && samples - 1 == leading_cut && one_frame && leading_cut < priming) {
    ++leading_cut;
    return;
  }
  malformed |= !played.add(u128(packet->samples) * times, packet->rate);
}

std::optional<Mp4Duration> Sound::duration() const {
  if (malformed || played.spoiled()) return std::nullopt;
  return Mp4Duration{played.units(), played.per_second()};
}

}  // namespace audio_upload::mp4
