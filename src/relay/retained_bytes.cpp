#include "relay/retained_bytes.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "common/saturating.h"
#include "jsonio/compact_json.h"

namespace relay {

using events::Event;

namespace {

std::uint64_t measured_json(const boost::json::value& value) {
  const std::uint64_t size = jsonio::compact_json_size(value);
  return size > kMaxMeasuredJsonBytes ? kOversizedCharge : size;
}

constexpr std::uint64_t kFloor = 64;

template <typename T>
constexpr bool kTextDelta =
    std::is_same_v<T, Event::TextDelta> || std::is_same_v<T, Event::RefusalDelta> ||
    std::is_same_v<T, Event::ThinkingDelta> || std::is_same_v<T, Event::ReasoningTextDelta> ||
    std::is_same_v<T, Event::ToolArgumentsDelta> || std::is_same_v<T, Event::ServerToolArgumentsDelta> ||
    std::is_same_v<T, Event::ProviderTextDelta> || std::is_same_v<T, Event::ProviderRefusalDelta> ||
    std::is_same_v<T, Event::ReasoningContentDelta> || std::is_same_v<T, Event::ReasoningSummaryDelta>;

}  // namespace

std::uint64_t held_event_bytes(const Event& event) {
  return common::saturating_add(event_retained_bytes(event), kHeldEventBytes);
}

bool append_text_delta(Event& last, Event& next) {
  if (last.kind() != next.kind()) return false;
  return std::visit(
      [&next](auto& into) -> bool {
        using T = std::decay_t<decltype(into)>;
        if constexpr (kTextDelta<T>) {
          T& from = std::get<T>(next.value());
          // Compares every other member by comparing with the texts set aside.
          std::string kept = std::move(into.text);
          std::string added = std::move(from.text);
          into.text.clear();
          from.text.clear();
          const bool same_place = into == from;
          into.text = std::move(kept);
          from.text = std::move(added);
          if (!same_place) return false;
          into.text += from.text;
          return true;
        } else {
          return false;
        }
      },
      last.value());
}

std::uint64_t event_retained_bytes(const Event& event) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kTextDelta<T>) {
          return v.text.size();
        } else if constexpr (std::is_same_v<T, Event::Image>) {
          return v.url.size();
        } else if constexpr (std::is_same_v<T, Event::ThinkingSignature>) {
          return v.signature.size();
        } else if constexpr (std::is_same_v<T, Event::RedactedThinking>) {
          return v.data.size();
        } else if constexpr (std::is_same_v<T, Event::ServerToolResult>) {
          return v.block.size();
        } else if constexpr (std::is_same_v<T, Event::CitationDelta>) {
          return v.citation.size();
        } else if constexpr (std::is_same_v<T, Event::EncryptedReasoning>) {
          return v.encrypted_content.size();
        } else if constexpr (std::is_same_v<T, Event::ProviderTextAnnotation>) {
          return v.annotation.size();
        } else if constexpr (std::is_same_v<T, Event::HostedToolItemStarted> ||
                             std::is_same_v<T, Event::HostedToolItemCompleted>) {
          return v.item.size();
        } else if constexpr (std::is_same_v<T, Event::HostedToolItemProgress>) {
          return v.payload.size();
        } else if constexpr (std::is_same_v<T, Event::ToolCallCompleted> ||
                             std::is_same_v<T, Event::ServerToolUseCompleted>) {
          return std::max<std::uint64_t>(v.call.arguments.size(), kFloor);
        } else if constexpr (std::is_same_v<T, Event::ProviderOutputItemStarted>) {
          return v.item_id ? common::saturating_add(kFloor, v.item_id->size()) : kFloor;
        } else if constexpr (std::is_same_v<T, Event::ChoiceLogprobsDelta>) {
          return v.delta.retained_bytes();
        } else if constexpr (std::is_same_v<T, Event::ProviderResponsesLogprobs>) {
          const std::uint64_t records = measured_json(v.records);
          if (records == kOversizedCharge) return kOversizedCharge;
          return common::saturating_add(common::saturating_add(records, v.item_id.size()), v.phase.size());
        } else if constexpr (std::is_same_v<T, Event::GeminiThoughtPart>) {
          return v.part ? measured_json(*v.part) : measured_json(boost::json::value());
        } else if constexpr (std::is_same_v<T, Event::SafeguardResults>) {
          return measured_json(v.results);
        } else {
          return kFloor;
        }
      },
      event.value());
}

}  // namespace relay
