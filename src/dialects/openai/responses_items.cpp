// Output items of an OpenAI Responses stream: which output index holds which
// kind of item under which id, the start and completion of message and
// reasoning items, text annotations, and the close of items a stream left
// open. Hosted tool items and tool calls branch off to their own steps.

#include "dialects/normalizer.h"
#include "dialects/openai/fields.h"
#include "dialects/openai/hosted/item_types.h"
#include "dialects/responses_logprobs/item_events.h"
#include "jsonio/compact_json.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
using events::ProviderOutputItemKind;

// The id of a message or reasoning item, and a message's phase.
struct ItemIdentity {
  std::string id;
  // Set only for messages; a reasoning item leaves it empty, and its events carry that empty
  // phase.
  std::optional<events::MessagePhase> phase;
};

// The id is read first and its failure returned at once, so the phase is looked at only for a
// message whose id was accepted. The flag also picks the label for the id reader, so a failure can
// name the kind of item it came from.
Read<ItemIdentity> message_or_reasoning_identity(const object& item, bool message) {
  auto id = openai::openai_identity(item, "id",
                                    message ? "OpenAI message item ID" : "OpenAI reasoning item ID");
  if (!id) return common::unexpected(std::move(id.error()));
  ItemIdentity out{std::move(*id), std::nullopt};
  if (message) {
    auto read = openai::openai_message_phase(item);
    if (!read) return common::unexpected(std::move(read.error()));
    out.phase = *read;
  }
  return out;
}

// Used when an index is already taken by a hosted item, and when it is bound to another kind or
// id.
constexpr std::string_view kChangedIdentity =
    "OpenAI output item changed identity or type during streaming";
constexpr std::string_view kRepeatedStart = "OpenAI stream repeated an output-item start";

// A missing type and a type that is not a string both give an empty text. That equals none of the
// type names compared in the start and completion steps, so those comparisons need no null check
// of their own.
std::string item_type_of(const object& item) {
  const value* t = item.if_contains("type");
  return t != nullptr && t->is_string() ? std::string(t->get_string()) : std::string();
}

void append(Events& out, Events&& more) {
  for (auto& ev : more) out.push_back(std::move(ev));
}

}  // namespace

// Ties an output index to one kind and id for the rest of the stream. True means the binding is
// new, false that the same binding was already there, and a failure that the index holds something
// else. With index 2 bound to a message "a", the same pair gives false, while a reasoning item "a"
// or a message "b" at index 2 fails. An absent id is compared too: absent matches absent, but not
// an id that turns up later.
Read<bool> Normalizer::bind_openai_output_item(std::uint32_t output_index,
                                               ProviderOutputItemKind kind,
                                               const std::optional<std::string>& item_id) {
  // Hosted items live in a map of their own, so this lookup is what keeps one index from being
  // used as a hosted and as an ordinary item at once.
  if (hosted_items_.contains(output_index)) {
    return common::unexpected(malformed(std::string(kChangedIdentity)));
  }
  if (auto bound = output_items_.find(output_index); bound != output_items_.end()) {
    if (bound->second.first == kind && bound->second.second == item_id) return false;
    return common::unexpected(malformed(std::string(kChangedIdentity)));
  }
  // Checked after the lookup, so events for an item already bound still pass when the limit is
  // reached; only a new index is turned away.
  if (held_entries() >= kMaxHeldEntries) return common::unexpected(response_limit_failure());
  output_items_.emplace(output_index, std::make_pair(kind, item_id));
  return true;
}

// Handles the start of an item. Its type decides the path: hosted items and tool calls go to their
// own steps, message and reasoning items are bound and reported here, and another type is an error
// that quotes the type as a bounded token.
FeedResult Normalizer::openai_item_added(const object& frame) {
  const value* item_value = frame.if_contains("item");
  if (item_value == nullptr || !item_value->is_object()) {
    return common::unexpected(malformed("OpenAI output item must be an object"));
  }
  const object& item = item_value->get_object();
  const std::string type = item_type_of(item);
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  // Branches off before the status is read, so a hosted item reaches its step with the raw item
  // and no status check from here.
  if (openai::hosted::is_openai_hosted_item_type(type)) {
    return openai_hosted_item_added(*index, type, item);
  }
  auto status = openai::openai_status(item);
  if (!status) return common::unexpected(std::move(status.error()));

  if (type == "function_call" || type == "custom_tool_call") {
    return openai_tool_item_added(*index, type == "custom_tool_call", *status, item);
  }
  const bool message = type == "message";
  if (!message && type != "reasoning") {
    return common::unexpected(malformed("OpenAI stream emitted an unsupported output item (type " +
                                        bounded_wire_token(type) + ")"));
  }
  auto ident = message_or_reasoning_identity(item, message);
  if (!ident) return common::unexpected(std::move(ident.error()));
  // These names refer into ident. Binding takes an optional string, so it gets a copy of the id,
  // and the original can still be moved into the event below.
  auto& [id, phase] = *ident;
  const ProviderOutputItemKind kind =
      message ? ProviderOutputItemKind::message : ProviderOutputItemKind::reasoning;
  auto bound = bind_openai_output_item(*index, kind, id);
  if (!bound) return common::unexpected(std::move(bound.error()));
  // False means that the index already holds this very item, be it from an earlier start or from a
  // text event that bound it first. A start must therefore come before the item's other events.
  if (!*bound) return common::unexpected(malformed(std::string(kRepeatedStart)));
  Events out;
  out.emplace_back(E::ProviderOutputItemStarted{*index, kind, std::move(id), *status, phase});
  return out;
}

// Handles the completion of an item. Unlike a start, it accepts both a new and a known binding,
// since an item may complete without having been started. Encrypted reasoning or probability
// records go out between the start, if one is added, and the completion.
FeedResult Normalizer::openai_item_done(const object& frame) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  // Marks the index before the item is read and before the paths split, so one check covers hosted
  // items, tool calls, messages and reasoning alike. The closing step later skips indexes marked
  // here.
  if (!responses_.completed_items.insert(*index).second) {
    return common::unexpected(malformed("OpenAI stream repeated an output-item completion"));
  }
  const value* item_value = frame.if_contains("item");
  if (item_value == nullptr || !item_value->is_object()) {
    return common::unexpected(malformed("OpenAI completed output item must be an object"));
  }
  const object& item = item_value->get_object();
  const std::string type = item_type_of(item);
  if (openai::hosted::is_openai_hosted_item_type(type)) {
    return openai_hosted_item_done(*index, type, item);
  }
  auto status = openai::openai_status(item);
  if (!status) return common::unexpected(std::move(status.error()));

  if (type == "function_call" || type == "custom_tool_call") {
    return openai_tool_item_done(*index, type == "custom_tool_call", *status, item);
  }
  const bool message = type == "message";
  if (!message && type != "reasoning") {
    return common::unexpected(
        malformed("OpenAI stream emitted an unsupported completed output item (type " +
                  bounded_wire_token(type) + ")"));
  }
  auto ident = message_or_reasoning_identity(item, message);
  if (!ident) return common::unexpected(std::move(ident.error()));
  auto& [id, phase] = *ident;
  const ProviderOutputItemKind kind =
      message ? ProviderOutputItemKind::message : ProviderOutputItemKind::reasoning;
  auto bound = bind_openai_output_item(*index, kind, id);
  if (!bound) return common::unexpected(std::move(bound.error()));

  Events out;
  // An item completed without its start is reported as started here.
  if (*bound) out.emplace_back(E::ProviderOutputItemStarted{*index, kind, id, std::nullopt, phase});
  if (message) {
    if (responses_.logprobs_wanted) {
      auto records = responses_logprobs::item_done_events(*index, item);
      if (!records) return records;
      append(out, std::move(*records));
    }
  } else {
    // Missing, null and empty content all produce no event; a value of another type fails the
    // stream.
    const value* encrypted = item.if_contains("encrypted_content");
    if (encrypted != nullptr && !encrypted->is_null()) {
      if (!encrypted->is_string()) {
        return common::unexpected(malformed("OpenAI encrypted reasoning content must be text"));
      }
      if (!encrypted->get_string().empty()) {
        // The size is charged to the summary budget before the content is copied into an event, so
        // content over the budget is not held.
        if (auto held = reserve_summary_bytes(encrypted->get_string().size()); !held) {
          return common::unexpected(std::move(held.error()));
        }
        out.emplace_back(E::EncryptedReasoning{*index, id, std::string(encrypted->get_string())});
      }
    }
  }
  // The id is moved only here, in the last event; the start and the encrypted content above need
  // their own copies.
  out.emplace_back(E::ProviderOutputItemCompleted{*index, kind, std::move(id), *status, phase});
  return out;
}

// Binds a message item on behalf of text events. A known binding succeeds without an event. A new
// one adds a start to out if announce is set, and because callers bind before adding their own
// events, that start comes first. It has neither status nor phase, as a text event states none.
Status Normalizer::bind_openai_message_item(std::uint32_t output_index, const std::string& item_id,
                                            Events& out, bool announce) {
  auto bound = bind_openai_output_item(output_index, ProviderOutputItemKind::message, item_id);
  if (!bound) return common::unexpected(std::move(bound.error()));
  if (*bound && announce) {
    out.emplace_back(E::ProviderOutputItemStarted{output_index, ProviderOutputItemKind::message,
                                                  item_id, std::nullopt, std::nullopt});
  }
  return common::Ok{};
}

FeedResult Normalizer::openai_text_annotation(const object& frame) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto id = openai::openai_identity(frame, "item_id", "OpenAI message item ID");
  if (!id) return common::unexpected(std::move(id.error()));
  Events out;
  // Binding first lets an annotation that arrives ahead of its item still be preceded by a start,
  // and rejects one that names another id for the index.
  if (auto bound = bind_openai_message_item(*index, *id, out, true); !bound) {
    return common::unexpected(std::move(bound.error()));
  }
  const value* annotation = frame.if_contains("annotation");
  if (annotation == nullptr || !annotation->is_object()) {
    return common::unexpected(malformed("OpenAI text annotation must be an object"));
  }
  std::string json = jsonio::compact_json(*annotation);
  // Annotations are charged, by the size of their compact JSON, to the same budget as tool
  // arguments.
  if (auto held = reserve_tool_bytes(json.size()); !held) {
    return common::unexpected(std::move(held.error()));
  }
  out.emplace_back(E::ProviderTextAnnotation{*index, std::move(*id), std::move(json)});
  return out;
}

// Completes with the given status each bound item that has no completion yet. If indexes 0 and 1
// are bound and only 0 has completed, just 1 is reported. Indexes are marked along the way, so a
// second call reports nothing again.
FeedResult Normalizer::openai_close_unfinished_items(events::ProviderOutputItemStatus status) {
  Events out;
  for (const auto& [index, binding] : output_items_) {
    if (responses_.completed_items.contains(index)) continue;
    const auto& [kind, item_id] = binding;
    // For a function call the accumulator must carry the closing status as well as the event; its
    // arguments are left as they are.
    if (kind == ProviderOutputItemKind::function_call) {
      if (auto tool = tools_.find(index); tool != tools_.end()) tool->second.status = status;
    }
    responses_.completed_items.insert(index);
    out.emplace_back(E::ProviderOutputItemCompleted{index, kind, item_id, status, std::nullopt});
  }
  for (const auto& [index, hosted] : hosted_items_) {
    // The insertion both tests and marks: it fails for an index already completed, which is then
    // skipped. The event for a hosted item has no status and reports the item JSON held for it.
    if (!responses_.completed_items.insert(index).second) continue;
    out.emplace_back(E::HostedToolItemCompleted{index, hosted.item_id, hosted.item_type,
                                                hosted.item_json});
  }
  return out;
}

}  // namespace dialects
