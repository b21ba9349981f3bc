#pragma once
// What an attempt does with each event before it commits: commit on the
// first output for the client, hold private reasoning apart, buffer what may
// still lead to a fail-over, and drop what carries nothing. Plain state; the
// attempt drives the relay by the answers.

#include <cstdint>
#include <optional>
#include <vector>

#include "events/event.h"
#include "events/usage.h"

namespace waterfall::commit {

inline constexpr std::size_t kBufferedEvents = 256;
inline constexpr std::uint64_t kBufferedBytes = 65'536;

// One held reasoning event (`reasoning_content_delta` or
// `reasoning_text_delta`) that later deltas of its kind are merged into.
class PrivateReasoning {
 public:
  std::optional<events::Event> held;

  // The held reasoning, the buffered events, the usage (when given and the
  // committing event ends the turn), then the committing event. Takes the
  // slot and drains the buffer.
  static std::vector<events::Event> prefix(PrivateReasoning& slot, std::vector<events::Event>& buffer,
                                           events::Event committing, const std::optional<events::Usage>* usage);
};

enum class Step : std::uint8_t {
  commit,    // the event commits the attempt
  buffered,  // held back
  held,      // merged into the private reasoning: the first token arrived
  dropped,
  terminal,  // a turn end that did not commit
  failed,    // a `failed` event
  overflow,  // the buffer is full and holds no refusal
};

class PrePull {
 public:
  PrePull(bool reasoning_output_exposed, bool refusal_may_fail_over)
      : exposed_(reasoning_output_exposed), refusal_may_fail_over_(refusal_may_fail_over) {}

  // Classifies one event; a buffered or held event is taken from `event`.
  // `withholding_empty`: the relay holds back no tool-search calls.
  Step feed(events::Event& event, bool withholding_empty);

  // Refusal content (deltas or logprobs) is buffered.
  bool buffer_has_refusal() const;
  // A refusal delta with text is buffered.
  bool buffer_has_refusal_text() const;
  // A refusal delta with text was held back, or `committing` is one.
  bool refusal_mark(const events::Event& committing) const;

  std::vector<events::Event>& buffer() { return buffer_; }
  PrivateReasoning& reasoning() { return reasoning_; }

 private:
  Step buffer_event(events::Event& event);
  Step hold(events::Event& event);

  bool exposed_;
  bool refusal_may_fail_over_;
  std::vector<events::Event> buffer_;
  std::uint64_t buffered_bytes_ = 0;
  PrivateReasoning reasoning_;
};

}  // namespace waterfall::commit
