// Tool-call, hosted-tool and provider-announced items of the Responses
// encoder. A provider's announcement of a message or reasoning item opens it
// at the next output position; an announced tool call takes its position
// only when it starts, since a call can be announced and never start (a
// withheld gateway search call), and a position without an item would put
// every later item's output_index out of step with `output`.

#include <string>
#include <utility>

#include "encode/public_id.h"
#include "encode_responses/refuse.h"
#include "encode_responses/sse_encoder.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace encode_responses {

namespace {

using events::ProviderOutputItemKind;
using state::MessageKey;
using tool_state::ToolState;

bool is_tool_kind(ProviderOutputItemKind kind) {
  return kind == ProviderOutputItemKind::function_call || kind == ProviderOutputItemKind::custom_tool_call;
}

// `item` is taken by value so that a caller can move a large item in. Moving also keeps addresses
// lent from inside it valid, which a copy would not.
boost::json::object item_payload(std::uint64_t output_index, boost::json::value item) {
  boost::json::object p;
  p["output_index"] = output_index;
  p["item"] = std::move(item);
  return p;
}

// The "id" string of an item object, or nullptr.
const boost::json::string* item_id_of(const boost::json::value& item) {
  const boost::json::object* o = item.if_object();
  if (o == nullptr) return nullptr;
  const boost::json::value* id = o->if_contains("id");
  return id != nullptr ? id->if_string() : nullptr;
}

// SSE framing: an event name may not break its line.
bool valid_event_type(std::string_view type) {
  return !type.empty() && type.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// Records the announcement under the provider's index, then either joins it to an item already
// open there or opens a new one. Only a new message or reasoning item yields a frame; joining an
// open item, or announcing a call that has not started, returns empty Frames.
FramesResult ResponsesSseEncoder::provider_output_item_started(std::uint32_t index,
                                                               const std::optional<std::string>& item_id,
                                                               ProviderOutputItemKind kind,
                                                               std::optional<Status> status,
                                                               std::optional<events::MessagePhase> phase) {
  if (auto found = provider_outputs_.find(index); found != provider_outputs_.end()) {
    state::ProviderOutputStart& entry = found->second;
    // A second start is accepted only as confirmation of an inferred entry with the same kind and
    // id. Clearing `inferred` below makes a third start fail here.
    if (!entry.inferred || entry.kind != kind || entry.item_id != item_id) {
      return refuse("Responses provider output-item index was started twice.");
    }
    auto message = messages_.find(MessageKey::provider(index));
    if (message == messages_.end()) return refuse("Responses inferred message is missing");
    if (message->second.done) return refuse("Responses provider output-item index was started twice.");
    entry.inferred = false;
    // The status and phase are kept both in the entry, for later checks, and in the message, for
    // its JSON. An absent value leaves what was there.
    if (status) entry.status = message->second.status = status;
    if (phase) entry.phase = message->second.phase = phase;
    return Frames{};
  }
  // Messages and reasoning items must have an id because `*item_id` is read without a further
  // check below. Tool calls may be announced without one.
  if (kind == ProviderOutputItemKind::message && !item_id) {
    return refuse("Responses provider output item omitted its required item ID.");
  }
  if (kind != ProviderOutputItemKind::message && phase) {
    return refuse("Responses provider attached a message phase to a non-message item.");
  }
  if (kind == ProviderOutputItemKind::reasoning && !item_id) {
    return refuse("Responses provider output item omitted its required item ID.");
  }

  state::ProviderOutputStart entry;
  entry.item_id = item_id;
  // The next free position: with three slots in the list it is 3. For a tool call this is
  // provisional, and tool_started replaces it.
  entry.output_index = output_slots_.size();
  entry.phase = phase;
  entry.kind = kind;
  entry.status = status;

  // An item that content opened before its announcement keeps its one slot:
  // the announcement adopts it instead of opening a second item.
  if (kind == ProviderOutputItemKind::message) {
    if (auto existing = messages_.find(MessageKey::provider(index)); existing != messages_.end()) {
      state::MessageState& m = existing->second;
      if (m.item_id != *item_id) return refuse("Responses message item changed provider identity.");
      if (m.done) return refuse("Responses provider output-item index was started twice.");
      // The entry takes the position the message already has, and the return skips the push to
      // output_slots_, so the list does not grow.
      entry.output_index = m.output_index;
      if (status) m.status = status;
      if (phase) m.phase = phase;
      provider_outputs_.emplace(index, std::move(entry));
      return Frames{};
    }
  } else if (kind == ProviderOutputItemKind::reasoning) {
    if (auto existing = reasoning_.find(index); existing != reasoning_.end()) {
      state::ReasoningState& r = existing->second;
      if (r.item_id != *item_id) return refuse("Responses reasoning item changed provider identity.");
      if (r.done) return refuse("Responses provider output-item index was started twice.");
      entry.output_index = r.output_index;
      if (status) r.status = status;
      provider_outputs_.emplace(index, std::move(entry));
      return Frames{};
    }
  } else if (auto existing = tools_.find(index); existing != tools_.end()) {
    // A call that started before its announcement keeps the item and id it
    // already showed; the announcement's id is what its completion must carry.
    ToolState& tool = existing->second;
    if (tool.done) return refuse("Responses provider output-item index was started twice.");
    entry.output_index = tool.output_index;
    if (status) tool.status = status;
    provider_outputs_.emplace(index, std::move(entry));
    return Frames{};
  }

  const std::uint64_t output_index = entry.output_index;
  provider_outputs_.emplace(index, entry);
  Frames out;
  switch (kind) {
    case ProviderOutputItemKind::function_call:
    case ProviderOutputItemKind::custom_tool_call:
      // Shown, and given its position, when its tool-call start arrives.
      break;
    case ProviderOutputItemKind::message: {
      state::MessageState m;
      m.item_id = *item_id;
      m.output_index = output_index;
      m.phase = phase;
      m.status = status;
      // The frame is built before `m` is moved into the map. Content is left out, so the item
      // shows "content":[] and the records phase passed here has no effect.
      frame(out, "response.output_item.added",
            item_payload(output_index, m.item_at_phase(false, Status::in_progress, "terminal")));
      messages_.emplace(MessageKey::provider(index), std::move(m));
      // The slot must land at the position just announced. With two slots present, output_index is
      // 2 and this push fills element 2; a push in between would break that match.
      output_slots_.push_back({state::SlotKind::provider_message, index});
      break;
    }
    case ProviderOutputItemKind::reasoning: {
      state::ReasoningState r;
      r.item_id = *item_id;
      r.output_index = output_index;
      r.status = status;
      // The opening item has an empty summary and no encrypted_content; its status is in_progress
      // unless the announcement gave one.
      frame(out, "response.output_item.added", item_payload(output_index, r.item(false, Status::in_progress, false)));
      reasoning_.emplace(index, std::move(r));
      output_slots_.push_back({state::SlotKind::reasoning, index});
      break;
    }
  }
  return out;
}

// Checks the completion against the recorded announcement, then closes a message or reasoning
// item. A tool call gets no frames here, since tool_completed or close_tool sends its closing
// ones.
FramesResult ResponsesSseEncoder::provider_output_item_completed(std::uint32_t index,
                                                                 const std::optional<std::string>& item_id,
                                                                 ProviderOutputItemKind kind,
                                                                 std::optional<Status> status,
                                                                 std::optional<events::MessagePhase> phase) {
  auto found = provider_outputs_.find(index);
  if (found == provider_outputs_.end()) return refuse("Responses output item completed before its start.");
  const state::ProviderOutputStart& entry = found->second;
  if (entry.kind != kind || entry.item_id != item_id) {
    return refuse("Responses output item changed provider identity at completion.");
  }
  if (phase && kind != ProviderOutputItemKind::message) {
    return refuse("Responses provider attached a message phase to a non-message item.");
  }
  // A conflict needs a phase on both sides, so a phase given for the first time at completion is
  // accepted and stored.
  if (kind == ProviderOutputItemKind::message && phase && entry.phase && *phase != *entry.phase) {
    return refuse("Responses assistant message changed phase at completion.");
  }
  switch (kind) {
    case ProviderOutputItemKind::function_call:
    case ProviderOutputItemKind::custom_tool_call:
      // A call that was announced but never started has no entry in tools_, and its completion
      // passes without frames. For a started call, the status stored here is what a later
      // tool_completed compares with its own.
      if (auto tool = tools_.find(index); tool != tools_.end() && status) tool->second.status = status;
      return Frames{};
    case ProviderOutputItemKind::message: {
      auto message = messages_.find(MessageKey::provider(index));
      if (message == messages_.end()) return refuse("Responses message completed before its start.");
      if (message->second.done) return refuse("Responses message item completed twice.");
      // Status and phase are stored before close_message runs, so the state it closes already
      // holds the final values.
      if (status) message->second.status = status;
      if (phase) message->second.phase = phase;
      return close_message(MessageKey::provider(index), status.value_or(Status::completed));
    }
    case ProviderOutputItemKind::reasoning: {
      auto reasoning = reasoning_.find(index);
      if (reasoning == reasoning_.end()) return refuse("Responses reasoning completed before its start.");
      if (reasoning->second.done) return refuse("Responses reasoning item completed twice.");
      if (status) reasoning->second.status = status;
      return close_reasoning(index, status.value_or(Status::completed));
    }
  }
  return Frames{};
}

// Opens the call, joining it to its announcement when there is one. The index must be new to
// tools_ and the call id must be accepted by call_ids_, whose error is passed on unchanged.
FramesResult ResponsesSseEncoder::tool_started(const events::Event::ToolCallStarted& e) {
  if (tools_.contains(e.index)) {
    return common::unexpected(encode::repeated_tool_index(encode::CallProtocol::responses));
  }
  if (auto taken = call_ids_.start(e.call_id); !taken) return common::unexpected(std::move(taken).error());
  ToolState tool;
  const auto announced = provider_outputs_.find(e.index);
  const bool reserved = announced != provider_outputs_.end();
  // The position is taken now, even for an announced call. If a call is announced with one slot
  // filled and a message then opens at position 1, the call starts at position 2, and the entry's
  // provisional 1 is overwritten below.
  tool.output_index = output_slots_.size();
  if (reserved) {
    if (!is_tool_kind(announced->second.kind)) return refuse("Responses tool call reused a non-tool provider output item.");
    announced->second.output_index = tool.output_index;
    // Copied even when absent. Such a call has no "id" in its item and gets no argument frames,
    // whereas an unannounced call is given an id made from the response id and call id.
    tool.item_id = announced->second.item_id;
    tool.status = announced->second.status;
  } else {
    tool.item_id = encode::stable_public_id("fc", response_id_ + ":" + e.call_id);
  }
  // Either source can mark the call as custom: a start event without the flag does not undo a
  // custom_tool_call announcement.
  tool.custom = e.custom || (reserved && announced->second.kind == ProviderOutputItemKind::custom_tool_call);
  tool.call_id = e.call_id;
  tool.name = e.name;
  tool.tool_namespace = e.tool_namespace;
  tool.caller = e.caller;
  Frames out;
  // No arguments have been kept yet, so the item carries an empty argument text. It must be built
  // before `tool` is moved into the map.
  frame(out, "response.output_item.added", item_payload(tool.output_index, tool.item(Status::in_progress)));
  tools_.emplace(e.index, std::move(tool));
  output_slots_.push_back({state::SlotKind::tool, e.index});
  return out;
}

// Finds a call that can still take events. The result points into tools_, so use it before
// anything is added to or removed from that map.
common::Expected<ToolState*, errors::PublicError> ResponsesSseEncoder::open_tool(std::uint32_t index) {
  auto found = tools_.find(index);
  if (found == tools_.end()) return refuse("Responses tool event arrived before tool-call start.");
  if (found->second.done) return refuse("Responses tool event arrived after item completion.");
  return &found->second;
}

FramesResult ResponsesSseEncoder::tool_arguments(const events::Event::ToolArgumentsDelta& e) {
  auto opened = open_tool(e.index);
  if (!opened) return common::unexpected(std::move(opened).error());
  ToolState& tool = **opened;
  // The text is kept even when no frame follows, because tool_completed compares the whole of it
  // and close_tool sends it in the finished item.
  keep_text(tool.arguments, e.text);
  // A call announced without an item id streams no argument frames.
  if (!tool.item_id) return Frames{};
  // The frame is assembled as text: the head leaves the JSON object open, the delta is appended as
  // an escaped string, and the brace and blank line end the object and the SSE event.
  std::string frame = delta_frame_head(
      tool.custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta", *tool.item_id,
      tool.output_index);
  frame += ",\"delta\":";
  jsonio::append_json_string(frame, e.text);
  frame += "}\n\n";
  return Frames{std::move(frame)};
}

// Accepts the completion only if it repeats what was streamed. Arguments are compared as bytes,
// not as JSON: after the deltas {"a": and 1} the call must carry {"a":1}, and the same object with
// an added space is refused.
FramesResult ResponsesSseEncoder::tool_completed(const events::Event::ToolCallCompleted& e) {
  const auto announced = provider_outputs_.find(e.index);
  auto opened = open_tool(e.index);
  if (!opened) return common::unexpected(std::move(opened).error());
  ToolState& tool = **opened;
  const events::CompletedToolCall& call = e.call;
  // The provider's item id is the announcement's, also for a call that
  // started before it and shows an id of its own.
  const bool same = call.id == tool.call_id && call.name == tool.name && call.tool_namespace == tool.tool_namespace &&
                    call.caller == tool.caller && call.custom == tool.custom && call.arguments == tool.arguments &&
                    (announced == provider_outputs_.end() || call.item_id == announced->second.item_id);
  if (!same) return refuse("Responses tool completion changed streamed identity or bytes.");
  if (call.status) {
    // A status already stored must equal the completion's. Without a stored one, the completion's
    // is taken; without one in the completion, the stored one stays.
    if (tool.status && *tool.status != *call.status) return refuse("Responses tool completion changed provider status.");
    tool.status = call.status;
  }
  tool.done = true;
  return close_tool(e.index, Status::completed);
}

// Sends the closing frames of a call; an unknown index gives none. It does not test `done`, so
// callers must not pass a call that is already closed, or its frames would be sent again.
// tool_completed ensures this through open_tool.
Frames ResponsesSseEncoder::close_tool(std::uint32_t index, Status close_status) {
  auto found = tools_.find(index);
  if (found == tools_.end()) return {};
  ToolState& tool = found->second;
  tool.done = true;
  // Only a missing or in_progress status gives way to close_status; another status from the
  // provider is kept.
  if (!tool.status || *tool.status == Status::in_progress) tool.status = close_status;
  Frames out;
  if (tool.item_id) {
    const std::string_view key = tool.custom ? "input" : "arguments";
    boost::json::object p;
    p["item_id"] = *tool.item_id;
    p["output_index"] = tool.output_index;
    // The null holds the place of the argument text. It is the last insert, so the address lent
    // below stays good when `p` is moved.
    p[key] = nullptr;
    jsonio::Lent lent;
    lent.text(p.if_contains(key), tool.arguments);
    close_frame(out, tool.custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
                std::move(p), std::move(lent));
  }
  // The second frame needs its own Lent, as the first was moved away. The item is moved into the
  // payload for the same reason: the lent addresses lie in its storage.
  jsonio::Lent lent;
  boost::json::object item = tool.item(close_status, &lent);
  close_frame(out, "response.output_item.done", item_payload(tool.output_index, std::move(item)), std::move(lent));
  return out;
}

// Opens a hosted item whose JSON passes through as the provider sent it; only a string "id" is
// required of it. Refusals come before any state changes.
FramesResult ResponsesSseEncoder::hosted_started(std::uint32_t index, std::string_view item_text) {
  if (hosted_.contains(index)) return refuse("Responses hosted tool item was started twice.");
  auto item = jsonio::parse(item_text);
  if (!item) return refuse("Responses hosted tool item is not valid JSON.");
  const boost::json::string* id = item_id_of(*item);
  if (id == nullptr) return refuse("Responses hosted tool item omitted its item ID.");
  state::HostedToolState hosted;
  // `id` points into `*item`, so it is copied before the item is moved into the state below. The
  // frame in between works on a copy of the item.
  hosted.item_id = std::string(*id);
  hosted.output_index = output_slots_.size();
  Frames out;
  frame(out, "response.output_item.added", item_payload(hosted.output_index, *item));
  hosted.item = std::move(*item);
  hosted_.emplace(index, std::move(hosted));
  output_slots_.push_back({state::SlotKind::hosted, index});
  return out;
}

// Passes a provider's progress event on under its own event name. The event's output_index is the
// provider's and serves only as the key into hosted_.
FramesResult ResponsesSseEncoder::hosted_progress(const events::Event::HostedToolItemProgress& e) {
  auto found = hosted_.find(e.output_index);
  if (found == hosted_.end()) return refuse("Responses hosted tool event arrived before its item.");
  if (found->second.done) return refuse("Responses hosted tool event arrived after item completion.");
  auto parsed = jsonio::parse(e.payload);
  if (!parsed || !parsed->is_object()) return refuse("Responses hosted tool progress payload is not a JSON object.");
  if (!valid_event_type(e.event_type)) return refuse("Responses hosted tool event type is not a valid event name.");
  boost::json::object& payload = parsed->get_object();
  // erase moves the last member into the gap; clients see that order.
  payload.erase("type");
  payload.erase("sequence_number");
  // Replaces the provider's index with the public one, or adds it if missing: an item the provider
  // calls 0 is sent as 2 if it opened when two slots were filled.
  payload["output_index"] = found->second.output_index;
  Frames out;
  frame(out, e.event_type, std::move(payload));
  return out;
}

// Replaces the stored item with the final one and closes it. All checks, including the match with
// the id seen at the start, come before the first write, so a refused completion leaves the state
// as it was.
FramesResult ResponsesSseEncoder::hosted_completed(std::uint32_t index, std::string_view item_text) {
  auto item = jsonio::parse(item_text);
  if (!item) return refuse("Responses hosted tool item is not valid JSON.");
  auto found = hosted_.find(index);
  if (found == hosted_.end()) return refuse("Responses hosted tool item completed before its start.");
  state::HostedToolState& hosted = found->second;
  if (hosted.done) return refuse("Responses hosted tool item completed twice.");
  const boost::json::string* id = item_id_of(*item);
  if (id == nullptr || *id != hosted.item_id) return refuse("Responses hosted tool item changed provider identity.");
  hosted.item = std::move(*item);
  hosted.done = true;
  Frames out;
  hosted_done_frame(out, hosted);
  return out;
}

// Closes an item that has no completion of its own, sending its JSON as last received with its
// status untouched. Unknown or finished items give no frames, so a repeated call does no harm.
Frames ResponsesSseEncoder::close_hosted(std::uint32_t index) {
  auto found = hosted_.find(index);
  if (found == hosted_.end() || found->second.done) return {};
  found->second.done = true;
  Frames out;
  hosted_done_frame(out, found->second);
  return out;
}

// Puts null in the item's place and lends the stored item to it, which avoids copying a large
// result. `hosted.item` must stay unchanged until the frame is written.
void ResponsesSseEncoder::hosted_done_frame(Frames& out, const state::HostedToolState& hosted) {
  boost::json::object p = item_payload(hosted.output_index, nullptr);
  jsonio::Lent lent;
  lent.value(p.if_contains("item"), hosted.item);
  close_frame(out, "response.output_item.done", std::move(p), std::move(lent));
}

}  // namespace encode_responses
