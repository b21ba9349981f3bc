#pragma once
// Enforces a rung's stop sequences on the answer text inside the gateway:
// text passes through, the end that could still begin a stop sequence is
// held back, and the answer is cut at the earliest stop sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"

namespace stop_sequences {

// Where held text came from: `text_delta` events (plain) or the
// `provider_text_delta` events of one provider item.
struct TextTarget {
  bool provider = false;
  std::uint32_t output_index = 0;
  std::string item_id;

  static TextTarget plain() { return {}; }
  static TextTarget item(std::uint32_t output_index, std::string item_id) {
    return {true, output_index, std::move(item_id)};
  }
  bool operator==(const TextTarget&) const = default;
};

struct Match {
  std::size_t position;  // byte offset in the held text
  std::string_view sequence;
};

class StopSequenceGuard {
 public:
  // None when no sequence is left once empty ones are dropped.
  static std::optional<StopSequenceGuard> make(std::vector<std::string> sequences);

  // Appends answer text and returns the events to release now.
  std::vector<events::Event> push_text(const TextTarget& target, std::string_view text);
  // The first occurrence of any sequence in the held text: smallest
  // position, then the longer sequence, then the one listed first.
  std::optional<Match> earliest_match() const;
  // Releases the text before `position`, discards the rest and records the
  // match.
  std::vector<events::Event> commit_match(std::size_t position, std::string_view sequence);
  // Releases all held text.
  std::vector<events::Event> flush();

  // The relay's use of the guard for one event of the stream: text goes
  // through the guard until a sequence matched and is dropped after; a
  // terminal first settles the held text, and once matched, a completed,
  // incomplete or paused_turn terminal becomes the stop-sequence completion.
  std::vector<events::Event> route(events::Event event);

  const std::optional<std::string>& matched() const { return matched_; }
  std::string_view held() const { return held_; }

 private:
  explicit StopSequenceGuard(std::vector<std::string> sequences) : sequences_(std::move(sequences)) {}
  void release(std::vector<events::Event>& out, std::string text) const;
  // Bytes at the end of the held text that may begin a sequence.
  std::size_t keep_length() const;

  std::vector<std::string> sequences_;
  std::string held_;
  std::optional<std::string> matched_;
  std::optional<TextTarget> target_;
};

}  // namespace stop_sequences
