// Content blocks of an Anthropic messages stream: text, thinking, refusals,
// client and server tool calls with their streamed input, server tool
// results and citations, and the completion of a tool call at its block stop.

#include <limits>

#include "diag/diag.h"
#include "dialects/normalizer.h"
#include "events/usage/readers.h"
#include "jsonio/compact_json.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;

constexpr std::string_view kIndexLabel = "Anthropic content index";

// Block indexes arrive as counts up to 2^63 - 1 while blocks are keyed by
// 32 bits; a larger index is refused rather than folded onto another block.
Read<std::uint32_t> block_index(const object& frame) {
  auto index = events::usage::require_u64(frame, kIndexLabel);
  if (!index) return common::unexpected(malformed(std::move(index.error())));
  // 4294967295 is the largest index accepted. The cast below would turn 4294967296 into 0 and mix
  // its block up with the first one.
  if (*index > std::numeric_limits<std::uint32_t>::max()) {
    return common::unexpected(malformed(std::string(kIndexLabel) + " exceeds the supported range"));
  }
  return static_cast<std::uint32_t>(*index);
}

// Rewraps the reader's error text as a malformed failure, so callers can pass it on unchanged.
Read<std::string> required_text(const object& o, std::string_view key, std::string_view label) {
  auto text = events::usage::require_string(o, key, label);
  if (!text) return common::unexpected(malformed(std::move(text.error())));
  return std::move(*text);
}

// The view points into the frame's own string, so it must not outlive the frame. A missing type
// and one that is not a string look the same to the callers, which then emit nothing.
std::optional<std::string_view> type_of(const object& o) {
  const value* t = o.if_contains("type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string_view(t->get_string());
}

}  // namespace

// Opens a block. The index and the shape of the block are checked before its type, so a bad index
// is refused even for a type that no branch handles; such a type otherwise yields no events. Tool
// blocks also leave an entry in tools_, which the delta and stop methods look up by the same
// index.
FeedResult Normalizer::anthropic_block_start(const object& frame) {
  auto index = block_index(frame);
  if (!index) return common::unexpected(std::move(index.error()));
  const value* block_value = frame.if_contains("content_block");
  if (block_value == nullptr || !block_value->is_object()) {
    return common::unexpected(malformed("Anthropic content block must be an object"));
  }
  const object& block = block_value->get_object();
  Events out;
  const std::optional<std::string_view> type = type_of(block);
  if (!type) return out;

  if (*type == "text") {
    // Announced even when the initial text is empty; only the delta that follows depends on there
    // being text.
    out.emplace_back(E::TextBlockStarted{*index});
    auto text = optional_text(block, "text", "Anthropic initial text");
    if (!text) return common::unexpected(std::move(text.error()));
    if (!text->empty()) out.emplace_back(E::TextDelta{std::move(*text)});
  } else if (*type == "thinking") {
    auto thinking = optional_text(block, "thinking", "Anthropic initial thinking");
    if (!thinking) return common::unexpected(std::move(thinking.error()));
    if (!thinking->empty()) out.emplace_back(E::ThinkingDelta{*index, std::move(*thinking)});
  } else if (*type == "redacted_thinking") {
    auto data = optional_text(block, "data", "Anthropic redacted thinking");
    if (!data) return common::unexpected(std::move(data.error()));
    // Emitted even with empty data, unlike thinking text, where an empty start yields nothing.
    out.emplace_back(E::RedactedThinking{*index, std::move(*data)});
  } else if (*type == "refusal") {
    // Set before the text is read, so the flag stays set even if the text is then refused. An
    // empty refusal still produces an event.
    refusal_seen_ = true;
    auto refusal = optional_text(block, "refusal", "Anthropic refusal");
    if (!refusal) return common::unexpected(std::move(refusal.error()));
    out.emplace_back(E::RefusalDelta{std::move(*refusal)});
  } else if (*type == "tool_use" || *type == "server_tool_use") {
    const bool server = *type == "server_tool_use";
    auto id = required_text(block, "id", server ? "Anthropic server tool ID" : "Anthropic tool ID");
    if (!id) return common::unexpected(std::move(id.error()));
    auto name =
        required_text(block, "name", server ? "Anthropic server tool name" : "Anthropic tool name");
    if (!name) return common::unexpected(std::move(name.error()));
    // Checked before the reservation, so a repeated start takes no further entry. Without the
    // check, emplace would keep the old entry while a second start event went out.
    if (tools_.contains(*index)) {
      return common::unexpected(malformed("Anthropic stream repeated a tool-call start"));
    }
    if (auto entry = reserve_tool_entry(*index); !entry) {
      return common::unexpected(std::move(entry.error()));
    }
    events::ToolAccumulator tool;
    // Copied here because the start event below moves the originals away.
    tool.id = *id;
    tool.name = *name;
    // Kept with the call because later argument deltas carry only the index; this flag then
    // decides which kind of delta event they become.
    tool.server_tool = server;
    tool.started = true;
    tools_.emplace(*index, std::move(tool));
    if (server) {
      out.emplace_back(E::ServerToolUseStarted{*index, std::move(*id), std::move(*name)});
    } else {
      out.emplace_back(E::ToolCallStarted{*index, std::move(*id), std::move(*name), false,
                                          std::nullopt, std::nullopt});
    }
  } else if (type->ends_with("_tool_result")) {
    // The suffix match takes in names such as "web_search_tool_result", but not a bare
    // "tool_result", which lacks the leading underscore. The whole block is kept as compact JSON
    // and its size is charged to the same reserve as tool arguments.
    std::string json = jsonio::compact_json(block);
    if (auto held = reserve_tool_bytes(json.size()); !held) {
      return common::unexpected(std::move(held.error()));
    }
    out.emplace_back(E::ServerToolResult{*index, std::move(json)});
  }
  return out;
}

// Turns one delta into at most one event. Only argument fragments need an earlier start, since
// they are added to the entry in tools_; the other kinds are forwarded without checking that their
// block was opened.
FeedResult Normalizer::anthropic_block_delta(const object& frame) {
  auto index = block_index(frame);
  if (!index) return common::unexpected(std::move(index.error()));
  const value* delta_value = frame.if_contains("delta");
  if (delta_value == nullptr || !delta_value->is_object()) {
    return common::unexpected(malformed("Anthropic content delta must be an object"));
  }
  const object& delta = delta_value->get_object();
  Events out;
  const std::optional<std::string_view> type = type_of(delta);
  if (!type) return out;

  if (*type == "text_delta") {
    auto text = optional_text(delta, "text", "Anthropic text delta");
    if (!text) return common::unexpected(std::move(text.error()));
    if (!text->empty()) out.emplace_back(E::TextDelta{std::move(*text)});
  } else if (*type == "input_json_delta") {
    auto fragment = optional_text(delta, "partial_json", "Anthropic argument delta");
    if (!fragment) return common::unexpected(std::move(fragment.error()));
    // Charged before the call is looked up, so a fragment that is then ignored as late has been
    // counted too.
    if (auto held = reserve_tool_bytes(fragment->size()); !held) {
      return common::unexpected(std::move(held.error()));
    }
    auto tool = tools_.find(*index);
    if (tool == tools_.end()) {
      return common::unexpected(malformed("provider emitted arguments before a tool start"));
    }
    if (anthropic_stopped_blocks_.contains(*index)) {
      // The block has stopped and its call was completed (or left for the
      // stream end to decide): a late fragment must not change it.
      if (anthropic_late_argument_blocks_.insert(*index).second) {
        // insert reports true only for the first late fragment of a block, so each block logs one
        // line at most and "bytes" is the size of that first fragment. The fragment's text is not
        // logged.
        boost::json::object line;
        line["event"] = "tool_arguments_after_block_stop";
        line["name"] = bounded_wire_token(tool->second.name);
        line["bytes"] = static_cast<std::uint64_t>(fragment->size());
        diag::emit(line);
      }
      return out;
    }
    // Appended before the fragment is moved into the event: the entry gathers the full arguments
    // for completion while the client side gets each piece as it comes. An empty fragment still
    // yields an event.
    tool->second.arguments.append(*fragment);
    if (tool->second.server_tool) {
      out.emplace_back(E::ServerToolArgumentsDelta{*index, std::move(*fragment)});
    } else {
      out.emplace_back(E::ToolArgumentsDelta{*index, std::move(*fragment)});
    }
  } else if (*type == "thinking_delta") {
    auto thinking = optional_text(delta, "thinking", "Anthropic thinking delta");
    if (!thinking) return common::unexpected(std::move(thinking.error()));
    if (!thinking->empty()) out.emplace_back(E::ThinkingDelta{*index, std::move(*thinking)});
  } else if (*type == "signature_delta") {
    auto signature = optional_text(delta, "signature", "Anthropic signature delta");
    if (!signature) return common::unexpected(std::move(signature.error()));
    if (!signature->empty()) out.emplace_back(E::ThinkingSignature{*index, std::move(*signature)});
  } else if (*type == "citations_delta") {
    const value* citation = delta.if_contains("citation");
    if (citation == nullptr || !citation->is_object()) {
      return common::unexpected(malformed("Anthropic citations_delta.citation must be an object"));
    }
    std::string json = jsonio::compact_json(*citation);
    // Citations draw on the same byte reserve as tool arguments and server tool results, by the
    // size of their compact JSON.
    if (auto held = reserve_tool_bytes(json.size()); !held) {
      return common::unexpected(std::move(held.error()));
    }
    out.emplace_back(E::CitationDelta{*index, std::move(json)});
  } else if (*type == "refusal_delta") {
    refusal_seen_ = true;
    auto refusal = optional_text(delta, "refusal", "Anthropic refusal delta");
    if (!refusal) return common::unexpected(std::move(refusal.error()));
    out.emplace_back(E::RefusalDelta{std::move(*refusal)});
  }
  return out;
}

// Ends a block. Stops of blocks without a tool entry, such as text or thinking, yield no events
// and are not recorded. Only a bad index makes this method fail.
FeedResult Normalizer::anthropic_block_stop(const object& frame) {
  auto index = block_index(frame);
  if (!index) return common::unexpected(std::move(index.error()));
  Events out;
  auto tool = tools_.find(*index);
  if (tool == tools_.end()) return out;
  // Recorded whether or not the call gets completed below; from here on, anthropic_block_delta
  // drops further argument fragments for this index.
  anthropic_stopped_blocks_.insert(*index);
  // The check keeps a call already marked finished from being completed again, for instance on a
  // repeated stop. Events of the completion are added to `out`.
  if (!tool->second.finished) complete_tool_deferring_failure(*index, tool->second, out);
  return out;
}

}  // namespace dialects
