// Hosted tool items of an OpenAI Responses stream: items of tools the
// provider runs itself, passed through as compact JSON with their progress
// events, every byte charged to the attempt's budget first.

#include "dialects/normalizer.h"
#include "dialects/openai/fields.h"
#include "jsonio/compact_json.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;

constexpr std::string_view kHostedIdLabel = "OpenAI hosted tool item ID";

}  // namespace

// Registers the item under its output index; openai_hosted_item_progress and
// openai_hosted_item_done depend on that entry and fail without it.
FeedResult Normalizer::openai_hosted_item_added(std::uint32_t output_index,
                                                std::string_view item_type, const object& item) {
  auto id = openai::openai_identity(item, "id", kHostedIdLabel);
  if (!id) return common::unexpected(std::move(id.error()));
  // Both maps are checked because an output index belongs to one item, hosted or not.
  if (hosted_items_.contains(output_index) || output_items_.contains(output_index)) {
    return common::unexpected(malformed("OpenAI stream repeated an output-item start"));
  }
  if (held_entries() >= kMaxHeldEntries) return common::unexpected(response_limit_failure());
  std::string json = jsonio::compact_json(item);
  // Reserved before the entry is stored, so a refused reservation leaves `hosted_items_` as it
  // was.
  if (auto held = reserve_tool_bytes(json.size()); !held) {
    return common::unexpected(std::move(held.error()));
  }
  // The map takes copies of the ID and the JSON, since the event below moves the originals away.
  hosted_items_.emplace(output_index, OpenAiHostedItem{std::string(item_type), *id, json});
  Events out;
  out.emplace_back(E::HostedToolItemStarted{output_index, std::move(*id), std::string(item_type),
                                            std::move(json)});
  return out;
}

// Checks the frame against the stored item and forwards the whole frame as JSON. The stored
// `item_json` is not touched.
FeedResult Normalizer::openai_hosted_item_progress(const object& frame, std::string_view event_type) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  // Progress that arrives after the item completed is late and dropped.
  if (responses_.completed_items.contains(*index)) return Events{};
  auto hosted = hosted_items_.find(*index);
  if (hosted == hosted_items_.end()) {
    return common::unexpected(malformed("OpenAI hosted tool event arrived before its output item (" +
                                        bounded_wire_token(event_type) + ")"));
  }
  const value* item_id = frame.if_contains("item_id");
  // A missing or non-text ID is accepted, as the output index already names the item. Only a
  // differing text ID fails, and the event carries the stored ID in every case.
  if (item_id != nullptr && item_id->is_string() && item_id->get_string() != hosted->second.item_id) {
    return common::unexpected(malformed("OpenAI hosted tool event changed item identity (" +
                                        bounded_wire_token(event_type) + ")"));
  }
  std::string json = jsonio::compact_json(frame);
  // Each progress frame is charged in full: three frames of 100 bytes of compact JSON reserve 300
  // bytes.
  if (auto held = reserve_tool_bytes(json.size()); !held) {
    return common::unexpected(std::move(held.error()));
  }
  Events out;
  out.emplace_back(E::HostedToolItemProgress{*index, hosted->second.item_id,
                                             std::string(event_type), std::move(json)});
  return out;
}

// Completion must repeat the type and ID given at the start; a change in either one fails.
FeedResult Normalizer::openai_hosted_item_done(std::uint32_t output_index,
                                               std::string_view item_type, const object& item) {
  auto id = openai::openai_identity(item, "id", kHostedIdLabel);
  if (!id) return common::unexpected(std::move(id.error()));
  auto hosted = hosted_items_.find(output_index);
  if (hosted == hosted_items_.end()) {
    return common::unexpected(malformed("OpenAI hosted tool item completed before its start"));
  }
  if (hosted->second.item_type != item_type || hosted->second.item_id != *id) {
    return common::unexpected(malformed("OpenAI hosted tool item changed identity at completion"));
  }
  hosted->second.item_json = jsonio::compact_json(item);
  if (auto held = reserve_tool_bytes(hosted->second.item_json.size()); !held) {
    return common::unexpected(std::move(held.error()));
  }
  Events out;
  // The type and JSON are copied because the map entry stays in place here. While it does, another
  // start at this index is rejected as a repeat.
  out.emplace_back(E::HostedToolItemCompleted{output_index, std::move(*id), hosted->second.item_type,
                                              hosted->second.item_json});
  return out;
}

}  // namespace dialects
