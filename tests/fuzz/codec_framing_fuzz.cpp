// The codec's own framing over any bytes: an AAC packet read as ADTS and a
// native FLAC stream read for its frame headers. Each reads only the bytes
// it is given (the sanitizers watch), a packet counts no more blocks than
// its bytes hold headers of seven, and a stream no more frames than its
// bytes hold headers of six; neither depends on what follows a cut.
#include <cstdint>
#include <string>

#include "audio_upload/adts.h"
#include "audio_upload/flac_frames.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audio_upload;
  const std::string_view input = fuzz::bytes(data, size);
  const std::optional<PacketSamples> packet = aac_packet_samples(input, AacFraming{1024, 48000});
  if (packet && packet->rate == kAdtsClock) {
    fuzz::require(packet->samples <= size / 7 * 4096 * (kAdtsClock / 7350), "a header of seven bytes a frame");
  }
  const std::optional<SampleSum> sum = flac_stream_samples(input, 44100);
  if (sum) {
    // Every block lasts at least one sample at the highest rate a header
    // can name (655,350 Hz), at most 65,536 at the lowest (1 Hz).
    fuzz::require(sum->units() <= SampleSum::u128(size / 6 + 1) * 65536 * sum->per_second(),
                  "a header of six bytes a frame");
  }
  if (const std::optional<FlacFrameHeader> header = flac_frame_header(input)) {
    fuzz::require(flac_frame_header(input.substr(0, 16)) == header, "a header holds in sixteen bytes");
  }
  return 0;
}
