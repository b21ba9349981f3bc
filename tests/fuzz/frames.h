#pragma once
// The property both frame decoders keep: the same bytes give the same frames
// and the same verdict however they are cut into pieces.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "sse/sse_event.h"

namespace fuzz {

struct Decoded {
  bool ok = true;
  std::vector<sse::SseEvent> frames;
};

template <class Decoder>
Decoded decode(Decoder decoder, const std::vector<std::string_view>& pieces) {
  Decoded out;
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

template <class Decoder>
void require_same_frames_however_cut(const Split& cut, const Decoder& fresh) {
  const Decoded whole = decode(fresh, {cut.stream});
  const Decoded pieces = decode(fresh, cut.pieces);
  require(whole.ok == pieces.ok, "the verdict does not depend on the cuts");
  if (whole.ok) require(whole.frames == pieces.frames, "the frames do not depend on the cuts");
}

}  // namespace fuzz
