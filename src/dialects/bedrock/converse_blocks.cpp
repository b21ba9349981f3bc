// Content blocks of a Bedrock converse stream: text, reasoning text and tool
// calls with their streamed input, and the completion of a tool call at its
// block stop.

#include <limits>

#include "dialects/normalizer.h"
#include "events/usage/readers.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;

// Shared prefix, so both index errors name the same field.
constexpr std::string_view kIndexLabel = "Bedrock contentBlockIndex";

// Block indexes arrive as counts up to 2^63 - 1 while blocks are keyed by
// 32 bits; a larger index is refused rather than folded onto another block.
Read<std::uint32_t> block_index(const object& payload) {
  const value* v = payload.if_contains("contentBlockIndex");
  // A missing index and one that is not a count both become none here and share one error.
  std::optional<std::uint64_t> index = v ? events::usage::as_count(*v) : std::nullopt;
  if (!index) {
    return common::unexpected(malformed(std::string(kIndexLabel) + " must be a non-negative integer"));
  }
  // Must come before the cast: 4294967296 would become 0 and its data would land on block 0.
  if (*index > std::numeric_limits<std::uint32_t>::max()) {
    return common::unexpected(malformed(std::string(kIndexLabel) + " exceeds the supported range"));
  }
  return static_cast<std::uint32_t>(*index);
}

// Names the offending key in an error through `bounded_wire_token`. An empty object has no first
// key, so an empty string is used instead of dereferencing its end.
std::string first_key_token(const object& o) {
  return bounded_wire_token(o.empty() ? std::string_view() : std::string_view(o.begin()->key()));
}

// Wraps the reader's message in a malformed failure, so callers can return the error unchanged.
Read<std::string> required_text(const object& o, std::string_view key, std::string_view label) {
  auto text = events::usage::require_string(o, key, label);
  if (!text) return common::unexpected(malformed(std::move(text.error())));
  return std::move(*text);
}

}  // namespace

// Opens a tool call when the block carries one. Text and reasoning blocks produce nothing at their
// start, since their deltas need no prior entry in `tools_`.
FeedResult Normalizer::bedrock_block_start(const object& payload) {
  auto index = block_index(payload);
  if (!index) return common::unexpected(std::move(index.error()));
  static const object kEmpty;
  // An absent "start" is read as an empty object and so takes the same path as a block that
  // announces nothing. The shared object is static, which keeps the pointer valid.
  const object* start = &kEmpty;
  if (const value* s = payload.if_contains("start")) {
    if (!s->is_object()) {
      return common::unexpected(malformed("Bedrock contentBlockStart.start must be an object"));
    }
    start = &s->get_object();
  }
  Events out;
  const value* tool_use = start->if_contains("toolUse");
  if (tool_use == nullptr || tool_use->is_null()) {
    // An empty start or a reasoning start is accepted silently; another key is refused, so an
    // unknown block kind does not slip through unnoticed.
    if (start->empty() || start->contains("reasoningContent")) return out;
    return common::unexpected(malformed("Bedrock content block start is unsupported (key " +
                                        first_key_token(*start) + ")"));
  }
  if (!tool_use->is_object()) {
    return common::unexpected(malformed("Bedrock toolUse start must be an object"));
  }
  // A second start under the same index would otherwise be lost, because `emplace` leaves an
  // existing entry untouched while a second started event went out.
  if (tools_.contains(*index)) {
    return common::unexpected(malformed("Bedrock stream repeated a tool-call start"));
  }
  auto id = required_text(tool_use->get_object(), "toolUseId", "Bedrock toolUseId");
  if (!id) return common::unexpected(std::move(id.error()));
  auto name = required_text(tool_use->get_object(), "name", "Bedrock tool name");
  if (!name) return common::unexpected(std::move(name.error()));
  // Reserved before anything is stored, so a refused entry leaves `tools_` unchanged and emits no
  // event.
  if (auto entry = reserve_tool_entry(*index); !entry) {
    return common::unexpected(std::move(entry.error()));
  }
  events::ToolAccumulator tool;
  // The id and name are copied here because the event below moves the originals.
  tool.id = *id;
  tool.name = *name;
  tool.started = true;
  tools_.emplace(*index, std::move(tool));
  out.emplace_back(E::ToolCallStarted{*index, std::move(*id), std::move(*name), false,
                                      std::nullopt, std::nullopt});
  return out;
}

// Tries text, tool input and reasoning in that order and handles the first that fits, so one delta
// yields at most one event. Text that is not a string falls through to the later tests.
FeedResult Normalizer::bedrock_block_delta(const object& payload) {
  auto index = block_index(payload);
  if (!index) return common::unexpected(std::move(index.error()));
  const value* delta_value = payload.if_contains("delta");
  if (delta_value == nullptr || !delta_value->is_object()) {
    return common::unexpected(malformed("Bedrock contentBlockDelta.delta must be an object"));
  }
  const object& delta = delta_value->get_object();
  Events out;
  if (const value* text = delta.if_contains("text"); text != nullptr && text->is_string()) {
    if (!text->get_string().empty()) out.emplace_back(E::TextDelta{std::string(text->get_string())});
    return out;
  }
  if (const value* tool_use = delta.if_contains("toolUse"); tool_use != nullptr && !tool_use->is_null()) {
    // Input can only follow a start: `bedrock_block_start` creates the entry this looks up, and a
    // delta for an unknown or already completed block is an error.
    auto tool = tools_.find(*index);
    if (tool == tools_.end()) {
      return common::unexpected(malformed("Bedrock emitted arguments before a tool start"));
    }
    if (!tool_use->is_object()) {
      return common::unexpected(malformed("Bedrock toolUse delta must be an object"));
    }
    const value* input = tool_use->get_object().if_contains("input");
    if (input == nullptr || !input->is_string()) {
      return common::unexpected(malformed("Bedrock tool input delta must be text"));
    }
    // An empty fragment adds nothing, so it neither reserves bytes nor emits an event.
    if (input->get_string().empty()) return out;
    // The fragment is charged before it is appended, so the stored arguments do not grow past what
    // the reservation allowed.
    if (auto held = reserve_tool_bytes(input->get_string().size()); !held) {
      return common::unexpected(std::move(held.error()));
    }
    tool->second.arguments.append(input->get_string());
    out.emplace_back(E::ToolArgumentsDelta{*index, std::string(input->get_string())});
    return out;
  }
  if (const value* reasoning = delta.if_contains("reasoningContent")) {
    // Signatures and redacted reasoning are not carried.
    const value* text = reasoning->is_object() ? reasoning->get_object().if_contains("text") : nullptr;
    if (text != nullptr && text->is_string() && !text->get_string().empty()) {
      // Reasoning text counts against the summary allowance, separate from the one for tool input.
      if (auto held = reserve_summary_bytes(text->get_string().size()); !held) {
        return common::unexpected(std::move(held.error()));
      }
      out.emplace_back(E::ReasoningTextDelta{std::string(text->get_string())});
    }
    return out;
  }
  return common::unexpected(malformed("Bedrock content block delta is unsupported (key " +
                                      first_key_token(delta) + ")"));
}

// Completes the tool call of a block that stops. A stop for a block without an entry, such as
// text, yields no events.
FeedResult Normalizer::bedrock_block_stop(const object& payload) {
  auto index = block_index(payload);
  if (!index) return common::unexpected(std::move(index.error()));
  Events out;
  auto found = tools_.find(*index);
  if (found == tools_.end()) return out;
  // The call leaves the map while it is being completed, so a finished one is gone from `tools_`
  // and `bedrock_metadata` does not count it as still open.
  events::ToolAccumulator tool = std::move(found->second);
  tools_.erase(found);
  complete_tool_deferring_failure(*index, tool, out);
  // A call without arguments waits for the stop reason to decide it.
  if (!tool.finished) {
    // Both steps belong together: the set records that the block did stop, and the map keeps its
    // call until `bedrock_metadata` resolves it. An index in `tools_` but not in this set is a
    // block that never stopped.
    bedrock_stopped_blocks_.insert(*index);
    tools_.emplace(*index, std::move(tool));
  }
  return out;
}

}  // namespace dialects
