#pragma once
// Streaming output guardrails: text is held back and released only in the
// amounts the control plane's `enforce_output_segment` allows, one decision
// per text event and one final decision whenever a text segment closes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/event.h"

namespace bridge {
class Bridge;
}

namespace guardrails {

// Pending text past this many bytes ends the stream: each decision re-sends
// the whole pending text, so it must stay bounded.
inline constexpr std::size_t kMaxPendingBytes = 1'048'576;

struct TextChannel {
  enum class Kind : std::uint8_t { text, refusal, provider_text, provider_refusal };
  Kind kind = Kind::text;
  std::uint32_t output_index = 0;  // provider kinds only
  std::string item_id;             // provider kinds only
  bool operator==(const TextChannel&) const = default;
};

struct StreamGuardrails {
  using Clock = std::chrono::steady_clock;

  // Inactive: every event passes unchanged.
  StreamGuardrails() = default;
  // Active for `request_id`; every decision is bounded by `deadline`.
  StreamGuardrails(std::string request_id, Clock::time_point deadline)
      : request_id(std::move(request_id)), deadline(deadline) {}

  std::optional<std::string> request_id;
  std::string pending;
  std::optional<TextChannel> channel;
  std::uint64_t settled_bytes = 0;
  Clock::time_point deadline = Clock::time_point::max();

  using Released = common::Expected<std::vector<events::Event>, errors::Failure>;

  // The events to encode now for `event`; `final` is set for a terminal
  // event. A failure ends the stream.
  boost::asio::awaitable<Released> release(bridge::Bridge& bridge, events::Event event, bool final);
};

// Pairs the state with the bridge for one operation.
class StreamRedactor {
 public:
  StreamRedactor(StreamGuardrails& state, bridge::Bridge& bridge) : state_(state), bridge_(bridge) {}

  using Decision = common::Expected<std::optional<std::string>, errors::Failure>;
  using Flushed = common::Expected<std::optional<events::Event>, errors::Failure>;

  // One decision on the pending text: the released text, if any.
  boost::asio::awaitable<Decision> release(bool final);
  // Closes the current segment: at most one event with the released text.
  boost::asio::awaitable<Flushed> flush();
  // Adds a text event's text to the pending text of its channel, flushing a
  // different channel first, and asks for a decision.
  boost::asio::awaitable<StreamGuardrails::Released> admit(TextChannel channel, const std::string& text);

 private:
  StreamGuardrails& state_;
  bridge::Bridge& bridge_;
};

}  // namespace guardrails
