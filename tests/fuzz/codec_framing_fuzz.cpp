// A native FLAC stream read for its frame headers, over any bytes: it reads
// only the bytes it is given (the sanitizers watch), a stream counts no more
// frames than its bytes hold headers of six, and a header does not depend
// on what follows it. (AAC packets have a harness of their own,
// aac_blocks_fuzz.cpp.)
#include <cstdint>
#include <string>

#include "audio_upload/flac_frames.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audio_upload;
  const std::string_view input = fuzz::bytes(data, size);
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
