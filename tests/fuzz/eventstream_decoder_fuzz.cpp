// The event-stream decoder over any bytes, whole and cut into pieces: the
// same bytes give the same frames and the same verdict however they arrive.
#include <cstdint>

#include "eventstream/decoder.h"
#include "frames.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split cut = fuzz::split(data, size);
  fuzz::require_same_frames_however_cut(cut, eventstream::EventStreamDecoder());
  // The header parser alone, on the same bytes taken as a header section.
  (void)eventstream::parse_headers(cut.stream);
  return 0;
}
