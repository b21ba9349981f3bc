/*
 * Defines one closed set of event structs and the Event class that holds exactly one of them in a
 * variant. A producer builds an Event from one of the structs, and a consumer branches on kind()
 * or asks for a type with get_if. EventKind, the alternatives of Value and kEventKindCount
 * describe the same list and must change together. The order carries meaning: kind() is the
 * variant's index cast to the enum, and the ending events stand last so that one comparison finds
 * them.
 */
#pragma once
// The internal stream event: what every provider reply is normalized into and
// what the relay, the encoders, settlement and capture consume.
//
// Events own all their text and JSON. Copying an event copies it deeply,
// except the Gemini thought part, whose copies share one immutable value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "events/output_item.h"
#include "events/tool_call.h"
#include "events/usage.h"
#include "logprobs/types.h"

namespace events {

// The variants in order; the value of each is the variant's index.
enum class EventKind : std::uint8_t {
  // Value 0, with the rest counting up from here. A kind inserted in the middle shifts the values
  // after it, so its struct must go to the same place in Value.
  gemini_thought_part,
  text_delta,
  image,
  refusal_delta,
  choice_logprobs_delta,
  provider_text_delta,
  provider_responses_logprobs,
  provider_refusal_delta,
  provider_output_item_started,
  provider_output_item_completed,
  reasoning_summary_delta,
  thinking_delta,
  thinking_signature,
  redacted_thinking,
  encrypted_reasoning,
  reasoning_text_delta,
  reasoning_content_delta,
  tool_call_started,
  tool_arguments_delta,
  tool_call_completed,
  server_tool_use_started,
  server_tool_arguments_delta,
  server_tool_use_completed,
  server_tool_result,
  hosted_tool_item_started,
  hosted_tool_item_progress,
  hosted_tool_item_completed,
  provider_text_annotation,
  text_block_started,
  citation_delta,
  safeguard_results,
  usage,
  // Index 32, the first terminal kind: is_terminal tests for this value or higher. A new kind that
  // does not end the stream must be placed above this line, and one that does below it.
  completed,
  incomplete,
  stop_sequence_matched,
  paused_turn,
  failed,
};
inline constexpr std::size_t kEventKindCount = 37;

// Fields named "JSON text" hold compact JSON as jsonio::compact_json writes it.
class Event {
 public:
  struct GeminiThoughtPart {
    // Pointing to const lets copies of an event share the value without one of them changing it
    // for the others. The pointer can be null, so check it before reading.
    std::shared_ptr<const boost::json::value> part;  // the raw part, kept whole
    // A defaulted comparison would compare addresses alone, making two separately parsed but equal
    // parts differ. Here the same pointer is the quick case, then the contents are compared; a
    // null part equals just another null one.
    bool operator==(const GeminiThoughtPart& o) const {
      return part == o.part || (part && o.part && *part == *o.part);
    }
  };
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct Image {
    std::string url;
    bool operator==(const Image&) const = default;
  };
  // The text may be empty; is_refusal_text at the end tells the two cases apart.
  struct RefusalDelta {
    std::string text;
    bool operator==(const RefusalDelta&) const = default;
  };
  struct ChoiceLogprobsDelta {
    // The namespace is needed: inside this struct the bare name means the struct itself.
    logprobs::ChoiceLogprobsDelta delta;
    bool operator==(const ChoiceLogprobsDelta&) const = default;
  };
  // Unlike TextDelta, this names the output item the text belongs to, by position and id.
  struct ProviderTextDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
    bool operator==(const ProviderTextDelta&) const = default;
  };
  struct ProviderResponsesLogprobs {
    std::uint32_t output_index = 0;
    std::uint32_t content_index = 0;
    std::string item_id;
    std::string phase;  // "item_done" or "terminal"
    // A JSON tree rather than JSON text, so copying the event copies the whole tree.
    boost::json::value records;
    bool operator==(const ProviderResponsesLogprobs&) const = default;
  };
  struct ProviderRefusalDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
    bool operator==(const ProviderRefusalDelta&) const = default;
  };
  struct ProviderOutputItemStarted {
    std::uint32_t output_index = 0;
    ProviderOutputItemKind kind = ProviderOutputItemKind::message;
    // None means no value was given, which stays distinct from an empty string; status and phase
    // work the same way.
    std::optional<std::string> item_id;
    std::optional<ProviderOutputItemStatus> status;
    std::optional<MessagePhase> phase;
    bool operator==(const ProviderOutputItemStarted&) const = default;
  };
  // Has the same fields as ProviderOutputItemStarted but must remain its own type: is and get_if
  // look an alternative up by type, which works just when that type occurs once in Value.
  struct ProviderOutputItemCompleted {
    std::uint32_t output_index = 0;
    ProviderOutputItemKind kind = ProviderOutputItemKind::message;
    std::optional<std::string> item_id;
    std::optional<ProviderOutputItemStatus> status;
    std::optional<MessagePhase> phase;
    bool operator==(const ProviderOutputItemCompleted&) const = default;
  };
  struct ReasoningSummaryDelta {
    std::uint32_t output_index = 0;
    std::uint32_t summary_index = 0;
    std::string item_id;
    std::string text;
    bool operator==(const ReasoningSummaryDelta&) const = default;
  };
  struct ThinkingDelta {
    std::uint32_t index = 0;
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  // Carries the same kind of index as ThinkingDelta and RedactedThinking, and no item id.
  struct ThinkingSignature {
    std::uint32_t index = 0;
    std::string signature;
    bool operator==(const ThinkingSignature&) const = default;
  };
  struct RedactedThinking {
    std::uint32_t index = 0;
    std::string data;
    bool operator==(const RedactedThinking&) const = default;
  };
  struct EncryptedReasoning {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string encrypted_content;
    bool operator==(const EncryptedReasoning&) const = default;
  };
  struct ReasoningTextDelta {
    std::string text;
    bool operator==(const ReasoningTextDelta&) const = default;
  };
  // Equality includes route_sha256, so the same text under two different values is not equal.
  struct ReasoningContentDelta {
    std::string route_sha256;
    std::string text;
    bool operator==(const ReasoningContentDelta&) const = default;
  };
  struct ToolCallStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
    bool custom = false;
    // Named differently from the wire because namespace is a C++ keyword.
    std::optional<std::string> tool_namespace;  // "namespace" on the wire
    // An empty optional and a JSON null are different states here, and they compare unequal.
    std::optional<boost::json::value> caller;
    bool operator==(const ToolCallStarted&) const = default;
  };
  // Holds the index but neither call_id nor name, so a consumer that needs those must remember
  // them from ToolCallStarted.
  struct ToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
    bool operator==(const ToolArgumentsDelta&) const = default;
  };
  struct ToolCallCompleted {
    std::uint32_t index = 0;
    CompletedToolCall call;
    bool operator==(const ToolCallCompleted&) const = default;
  };
  // Has no custom flag, namespace or caller, unlike ToolCallStarted.
  struct ServerToolUseStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
    bool operator==(const ServerToolUseStarted&) const = default;
  };
  struct ServerToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
    bool operator==(const ServerToolArgumentsDelta&) const = default;
  };
  struct ServerToolUseCompleted {
    std::uint32_t index = 0;
    // The same payload type as in ToolCallCompleted; the event's own type is what tells the two
    // apart.
    CompletedToolCall call;
    bool operator==(const ServerToolUseCompleted&) const = default;
  };
  struct ServerToolResult {
    std::uint32_t index = 0;
    // Compared as text: the same JSON object with its keys in another order counts as different.
    std::string block;  // JSON text
    bool operator==(const ServerToolResult&) const = default;
  };
  struct HostedToolItemStarted {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string item_type;
    std::string item;  // JSON text
    bool operator==(const HostedToolItemStarted&) const = default;
  };
  struct HostedToolItemProgress {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string event_type;
    // As with other JSON text fields, a consumer has to parse this before it can look inside.
    std::string payload;  // JSON text
    bool operator==(const HostedToolItemProgress&) const = default;
  };
  struct HostedToolItemCompleted {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string item_type;
    std::string item;  // JSON text
    bool operator==(const HostedToolItemCompleted&) const = default;
  };
  struct ProviderTextAnnotation {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string annotation;  // JSON text
    bool operator==(const ProviderTextAnnotation&) const = default;
  };
  // Carries no text, just the index of the block.
  struct TextBlockStarted {
    std::uint32_t index = 0;
    bool operator==(const TextBlockStarted&) const = default;
  };
  struct CitationDelta {
    std::uint32_t index = 0;
    std::string citation;  // JSON text
    bool operator==(const CitationDelta&) const = default;
  };
  struct SafeguardResults {
    // Held as a tree, so equality ignores the order of object keys, unlike the JSON text fields.
    boost::json::value results;
    bool operator==(const SafeguardResults&) const = default;
  };
  // This struct hides events::Usage inside Event, so the member's type has to be written with its
  // full path.
  struct Usage {
    ::events::Usage usage;
    bool operator==(const Usage&) const = default;
  };
  struct Completed {
    bool operator==(const Completed&) const = default;
  };
  struct Incomplete {
    bool operator==(const Incomplete&) const = default;
  };
  // Ends the stream just as Completed does, so code that waits for the end should test is_terminal
  // and not Completed alone.
  struct StopSequenceMatched {
    std::string sequence;
    bool operator==(const StopSequenceMatched&) const = default;
  };
  struct PausedTurn {
    bool operator==(const PausedTurn&) const = default;
  };
  struct Failed {
    // The complete failure, including invalid_stream and the other flag that JSON does not carry;
    // both take part in equality.
    errors::Failure failure;
    bool operator==(const Failed&) const = default;
  };

  using Value = std::variant<
      GeminiThoughtPart, TextDelta, Image, RefusalDelta, ChoiceLogprobsDelta, ProviderTextDelta,
      ProviderResponsesLogprobs, ProviderRefusalDelta, ProviderOutputItemStarted,
      ProviderOutputItemCompleted, ReasoningSummaryDelta, ThinkingDelta, ThinkingSignature,
      RedactedThinking, EncryptedReasoning, ReasoningTextDelta, ReasoningContentDelta,
      ToolCallStarted, ToolArgumentsDelta, ToolCallCompleted, ServerToolUseStarted,
      ServerToolArgumentsDelta, ServerToolUseCompleted, ServerToolResult, HostedToolItemStarted,
      HostedToolItemProgress, HostedToolItemCompleted, ProviderTextAnnotation, TextBlockStarted,
      CitationDelta, SafeguardResults, Usage, Completed, Incomplete, StopSequenceMatched,
      PausedTurn, Failed>;
  // Checks the number of alternatives and not their order: swapping two of them would still
  // compile, but kind() would then name the wrong one.
  static_assert(std::variant_size_v<Value> == kEventKindCount);

  // Lets a struct convert implicitly, so a function returning Event can return
  // Event::TextDelta{...}. The first condition keeps this template from taking over copies of a
  // non-const Event. Since there is no default constructor, an Event has to be built from one of
  // the alternatives.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Event> &&
             std::is_constructible_v<Value, T &&>)
  Event(T&& variant) : value_(std::forward<T>(variant)) {}

  // A TextDelta is alternative 1, which is EventKind::text_delta.
  EventKind kind() const { return static_cast<EventKind>(value_.index()); }
  // completed, incomplete, stop-sequence completion, paused_turn, failed.
  bool is_terminal() const { return value_.index() >= static_cast<std::size_t>(EventKind::completed); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  // Gives null when the event holds another alternative. The pointer leads into this event and is
  // valid until the event is assigned a new value or destroyed.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // Allows a field to be edited in place, which leaves the kind as it was.
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }

  const Value& value() const { return value_; }
  // Assigning another alternative through this reference also changes what kind() and
  // is_terminal() report.
  Value& value() { return value_; }

  // Events holding different alternatives are unequal; otherwise the comparison of the struct they
  // hold decides.
  bool operator==(const Event&) const = default;

 private:
  Value value_;
};

// Refusal text a client is shown: a refusal delta (chat or provider item)
// that is not empty. An empty one only marks a refusal the provider gave no
// words for, and such a refusal is answered as the failure it is.
inline bool is_refusal_text(const Event& event) {
  if (const auto* r = event.get_if<Event::RefusalDelta>()) return !r->text.empty();
  if (const auto* r = event.get_if<Event::ProviderRefusalDelta>()) return !r->text.empty();
  // Other kinds give false, including a Failed event whose failure class is refusal.
  return false;
}

}  // namespace events
