// The SSE decoder over any bytes, whole and cut into pieces: the same bytes
// give the same events and the same verdict however they arrive.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sse/decoder.h"

namespace {

struct Outcome {
  bool ok = true;
  std::vector<sse::SseEvent> events;
};

// A small event limit, so that the size bound is reached by short inputs.
constexpr std::uint64_t kLimit = 512;

Outcome decode(const std::vector<std::string_view>& pieces) {
  Outcome out;
  sse::SseDecoder decoder(kLimit);
  for (std::string_view piece : pieces) {
    auto events = decoder.feed(piece);
    if (!events) return {false, {}};
    for (auto& e : *events) out.events.push_back(std::move(e));
  }
  auto last = decoder.finish();
  if (!last) return {false, {}};
  if (*last) out.events.push_back(std::move(**last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split cut = fuzz::split(data, size);
  const Outcome whole = decode({cut.stream});
  const Outcome pieces = decode(cut.pieces);
  fuzz::require(whole.ok == pieces.ok, "the verdict does not depend on the cuts");
  if (whole.ok) fuzz::require(whole.events == pieces.events, "the events do not depend on the cuts");
  return 0;
}
