#pragma once
// The per-item state of the Responses stream encoder and the JSON of each
// item at every stage. Given a `jsonio::Lent`, an item's JSON borrows what
// the state keeps (texts, arguments, the provider's records) instead of
// copying it: its frame is then written while the state stays as it is.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "events/output_item.h"
#include "jsonio/compact_json.h"

namespace encode_responses::state {

using events::MessagePhase;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

enum class SlotKind : std::uint8_t {
  gateway_message,
  provider_message,
  tool,
  reasoning,
  hosted,
  routed_reasoning,
};

// One output item, by kind and the key of its map. A slot's position in the
// output list is the item's public output_index.
struct OutputSlot {
  SlotKind kind = SlotKind::gateway_message;
  std::uint32_t key = 0;
};

// A response holds at most one gateway message: gateway keys are equal
// whatever their index.
struct MessageKey {
  enum class Source : std::uint8_t { gateway, provider };
  Source source = Source::gateway;
  std::uint32_t index = 0;

  static MessageKey gateway() { return {Source::gateway, 0}; }
  static MessageKey provider(std::uint32_t index) { return {Source::provider, index}; }

  std::strong_ordering operator<=>(const MessageKey& o) const {
    if (source != o.source) return source <=> o.source;
    if (source == Source::gateway) return std::strong_ordering::equal;
    return index <=> o.index;
  }
  bool operator==(const MessageKey& o) const { return (*this <=> o) == 0; }
};

// {"type":"output_text","text":"","annotations":[]}
boost::json::object empty_text_part();
// {"type":"refusal","refusal":""}
boost::json::object empty_refusal_part();
// {"type":"summary_text","text":text}
boost::json::object summary_part(std::string_view text, jsonio::Lent* lent = nullptr);

struct MessageState {
  std::string item_id;
  std::string text;
  std::string refusal;
  std::vector<boost::json::value> annotations;
  std::uint64_t output_index = 0;
  // Probability records of the text part by content index, then by provider
  // phase ("delta", "text_done", "content_part_done", "item_done", "terminal").
  std::map<std::uint32_t, std::map<std::string, boost::json::value, std::less<>>> logprobs;
  std::uint64_t logprob_bytes = 0;
  bool text_started = false;
  bool refusal_started = false;
  // The refusal ended an answer that had begun as text (a provider's content
  // filter cutting it short): its part follows the text part.
  bool refusal_after_text = false;
  // The text part's closing frames were sent.
  bool text_done = false;
  bool done = false;
  std::optional<MessagePhase> phase;
  std::optional<ProviderOutputItemStatus> status;

  std::uint32_t refusal_index() const { return refusal_after_text ? 1 : 0; }
  // The records of content index 0 for `phase`, or nullptr.
  const boost::json::value* records(std::string_view phase) const;
  // The output_text part with the records of `phase` when there are any.
  boost::json::object text_part(std::string_view records_phase, jsonio::Lent* lent = nullptr) const;
  boost::json::object refusal_part(jsonio::Lent* lent = nullptr) const;
  // The message item; without content its "content" is [].
  boost::json::object item_at_phase(bool include_content, ProviderOutputItemStatus default_status,
                                    std::string_view records_phase, jsonio::Lent* lent = nullptr) const;
};

struct ReasoningState {
  std::string item_id;
  std::optional<std::string> encrypted_content;
  std::uint64_t output_index = 0;
  std::map<std::uint32_t, std::string> summary;  // by summary index
  bool done = false;
  std::optional<ProviderOutputItemStatus> status;

  boost::json::object item(bool include_summary, ProviderOutputItemStatus default_status, bool include_encrypted,
                           jsonio::Lent* lent = nullptr) const;
};

struct HostedToolState {
  std::string item_id;
  boost::json::value item;  // the provider's item as last received
  std::uint64_t output_index = 0;
  bool done = false;
};

struct ProviderOutputStart {
  std::optional<std::string> item_id;
  std::uint64_t output_index = 0;
  // Recorded by the encoder for probability records before the provider
  // announced the item; the announcement confirms it.
  bool inferred = false;
  std::optional<MessagePhase> phase;
  ProviderOutputItemKind kind = ProviderOutputItemKind::message;
  std::optional<ProviderOutputItemStatus> status;
};

}  // namespace encode_responses::state
