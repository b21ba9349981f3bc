// The SSE decoder over any bytes, whole and cut into pieces: the same bytes
// give the same events and the same verdict however they arrive. A small
// event limit lets short inputs reach the size bound.
#include <cstdint>

#include "frames.h"
#include "fuzz_input.h"
#include "sse/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::require_same_frames_however_cut(fuzz::split(data, size), sse::SseDecoder(512));
  return 0;
}
