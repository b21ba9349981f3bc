// The event-stream decoder over any bytes, whole and cut into pieces: the
// same bytes give the same frames and the same verdict however they arrive.
#include <cstdint>
#include <string>
#include <vector>

#include "eventstream/decoder.h"
#include "fuzz_input.h"

namespace {

struct Outcome {
  bool ok = true;
  std::vector<sse::SseEvent> frames;
};

Outcome decode(const std::vector<std::string_view>& pieces) {
  Outcome out;
  eventstream::EventStreamDecoder decoder;
  for (std::string_view piece : pieces) {
    auto frames = decoder.feed(piece);
    if (!frames) return {false, {}};
    for (auto& f : *frames) out.frames.push_back(std::move(f));
  }
  auto last = decoder.finish();
  if (!last) return {false, {}};
  if (*last) out.frames.push_back(std::move(**last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split cut = fuzz::split(data, size);
  const Outcome whole = decode({cut.stream});
  const Outcome pieces = decode(cut.pieces);
  fuzz::require(whole.ok == pieces.ok, "the verdict does not depend on the cuts");
  if (whole.ok) fuzz::require(whole.frames == pieces.frames, "the frames do not depend on the cuts");
  // The header parser alone, on the same bytes taken as a header section.
  (void)eventstream::parse_headers(cut.stream);
  return 0;
}
