#pragma once
// Drives a dialect normalizer over frames or raw provider bytes, the way an
// attempt does, and renders what came out in the simplified event form so
// tests can compare whole streams as text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialects/frame_decoder.h"
#include "dialects/normalizer.h"
#include "events/simplified.h"
#include "jsonio/compact_json.h"

namespace testing_support {

inline sse::SseEvent frame(std::string data) { return sse::SseEvent{std::nullopt, std::move(data)}; }
inline sse::SseEvent named_frame(std::string event, std::string data) {
  return sse::SseEvent{std::move(event), std::move(data)};
}

struct FeedOutcome {
  std::vector<events::Event> events;
  // The first failure; feeding stops there.
  std::optional<errors::Failure> failure;

  // Each event as compact simplified JSON.
  std::vector<std::string> json() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(jsonio::compact_json(events::simplified_event(e)));
    return out;
  }
  // "kind,kind,…"
  std::string kinds() const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out.push_back(',');
      out.append(events::simplified_event(e).at("kind").as_string());
    }
    return out;
  }
  const events::Event& last() const { return events.back(); }
  const errors::Failure* failed() const {
    if (events.empty()) return nullptr;
    const auto* f = events.back().get_if<events::Event::Failed>();
    return f ? &f->failure : nullptr;
  }
};

inline void take(FeedOutcome& out, dialects::FeedResult result) {
  if (!result) {
    out.failure = std::move(result.error());
    return;
  }
  for (auto& e : *result) out.events.push_back(std::move(e));
}

// Feeds frames in order until one fails.
inline FeedOutcome feed_frames(dialects::Normalizer& n, const std::vector<sse::SseEvent>& frames) {
  FeedOutcome out;
  for (const auto& f : frames) {
    take(out, n.feed(f));
    if (out.failure) break;
  }
  return out;
}

// Raw provider bytes through the dialect's frame decoder, in the given
// chunks, then the stream-end rules when the bytes end without a terminal.
inline FeedOutcome feed_bytes(dialects::Normalizer& n, const std::vector<std::string>& chunks) {
  dialects::FrameDecoder decoder(n.dialect());
  FeedOutcome out;
  for (const auto& chunk : chunks) {
    auto frames = decoder.feed(chunk);
    if (!frames) {
      out.failure = dialects::malformed(frames.error());
      return out;
    }
    for (const auto& f : *frames) {
      take(out, n.feed(f));
      if (out.failure) return out;
    }
  }
  auto last = decoder.finish();
  if (!last) {
    out.failure = dialects::malformed(last.error());
    return out;
  }
  if (*last) take(out, n.feed(**last));
  if (!out.failure) take(out, n.on_stream_end());
  return out;
}

}  // namespace testing_support
