// The encoder's lifecycle, frame format, response object and terminal; the
// item operations live beside it (messages.cpp, reasoning.cpp, tools.cpp).

#include "encode_responses/sse_encoder.h"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>

#include "common/saturating.h"
#include "common/string_room.h"
#include "encode/public_id.h"
#include "encode_responses/refuse.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "tool_search/usage.h"
#include "web_search/presentation.h"

namespace encode_responses {

namespace {

using events::Event;
using events::EventKind;
using state::SlotKind;
using Status = events::ProviderOutputItemStatus;

// The default item status and whether items show their content, for the
// response's status.
Status item_status(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::in_progress:
      return Status::in_progress;
    case ResponseStatus::completed:
      return Status::completed;
    case ResponseStatus::incomplete:
    case ResponseStatus::failed:
      break;
  }
  // Incomplete and failed responses share this default: an item without a final status of its own
  // then shows as incomplete.
  return Status::incomplete;
}

boost::json::object payload_with_response(boost::json::object response) {
  boost::json::object payload;
  payload["response"] = std::move(response);
  return payload;
}

}  // namespace

// The result serves both as the status member of the response object and as the end of the
// terminal frame's type: "completed" gives "response.completed".
std::string_view name(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::in_progress:
      return "in_progress";
    case ResponseStatus::completed:
      return "completed";
    case ResponseStatus::incomplete:
      return "incomplete";
    case ResponseStatus::failed:
      break;
  }
  return "failed";
}

ResponsesSseEncoder::ResponsesSseEncoder(std::string_view seed, std::string model, std::int64_t created_at,
                                         envelope::ResponsesEnvelope envelope)
    : response_id_(encode::stable_public_id("resp", seed)),
      message_id_(encode::stable_public_id("msg", seed)),
      model_(std::move(model)),
      envelope_(std::move(envelope)),
      created_at_(created_at) {}

Checked ResponsesSseEncoder::assign_reasoning_carrier(std::string carrier) {
  // Accepted once and before the terminal, because finish() reads the carrier while closing the
  // routed item.
  if (terminal_ || reasoning_carrier_) {
    return common::unexpected(refusal("Responses reasoning carrier was assigned outside its open stream."));
  }
  reasoning_carrier_ = std::move(carrier);
  return common::Ok{};
}

std::string ResponsesSseEncoder::event(std::string_view type, const boost::json::value& payload) {
  static const boost::json::object kNoMembers;
  // A payload that is not an object contributes no members, so its frame carries just the type and
  // the sequence number.
  const boost::json::object* members = payload.if_object();
  return event(type, members != nullptr ? *members : kNoMembers);
}

std::string ResponsesSseEncoder::event(std::string_view type, const boost::json::object& payload) {
  return event(type, payload, jsonio::Lent{});
}

namespace {

// The fixed pieces of a frame, written by append_event and counted by frame_bytes. With type T and
// number 7 they form the line event: T, then data: {"type":"T","sequence_number":7 followed by the
// payload's members, the closing brace and a blank line.
constexpr std::string_view kFrameOpen = "event: ";
constexpr std::string_view kFrameData = "\ndata: {\"type\":";
constexpr std::string_view kFrameSequence = ",\"sequence_number\":";
constexpr std::string_view kFrameClose = "}\n\n";

}  // namespace

std::uint64_t ResponsesSseEncoder::frame_bytes(std::string_view type, const boost::json::object& payload,
                                               const jsonio::Lent& lent) const {
  // Has to mirror append_event piece by piece, or the exact reservation made from it no longer
  // fits. It uses the current sequence number, so the result holds for the next frame to be
  // written: going from 9 to 10 adds a byte.
  std::uint64_t n = kFrameOpen.size() + type.size() + kFrameData.size() + jsonio::json_string_size(type) +
                    kFrameSequence.size() + std::to_string(sequence_number_).size() + kFrameClose.size();
  for (const auto& member : payload) {
    // The 2 stands for the comma and the colon. A member "a" holding null takes 2 + 3 + 4 = 9
    // bytes.
    n += 2 + jsonio::json_string_size(member.key()) + jsonio::compact_json_size(member.value(), lent);
  }
  return n;
}

std::string ResponsesSseEncoder::event(std::string_view type, const boost::json::object& payload,
                                       const jsonio::Lent& lent, std::optional<std::uint64_t> bytes) {
  std::string out;
  // A held frame is written into room of exactly the size it was measured
  // at: it may hold a whole text, and a string grown by doubling would hold
  // up to twice it.
  if (bytes) common::reserve_exactly(out, *bytes);
  append_event(out, type, payload, lent);
  return out;
}

void ResponsesSseEncoder::append_event(std::string& out, std::string_view type, const boost::json::object& payload,
                                       const jsonio::Lent& lent) {
  out += kFrameOpen;
  out += type;
  out += kFrameData;
  jsonio::append_json_string(out, type);
  out += kFrameSequence;
  // The number is taken when a frame is written, not when it is queued, so held frames are
  // numbered in the order they leave.
  out += std::to_string(sequence_number_++);
  // The type and the number are already written, so a payload must not carry members with those
  // names.
  for (const auto& member : payload) {
    out += ',';
    jsonio::append_json_string(out, member.key());
    out += ':';
    jsonio::append_compact_json(out, member.value(), lent);
  }
  out += kFrameClose;
}

void ResponsesSseEncoder::close_frame(Frames& out, std::string_view type, boost::json::object payload,
                                      jsonio::Lent lent) {
  // Closing frames are the ones that can start the queue. They may show a whole text, and holding
  // them lets the caller have them written one at a time.
  if (holding_) {
    // The empty last field means not measured yet. The lent entries refer to the encoder's state,
    // so the frame must be taken or dropped before that state changes.
    held_.push_back(HeldFrame{std::string(type), std::move(payload), std::move(lent), std::nullopt});
  } else {
    out.push_back(event(type, payload, lent));
  }
}

void ResponsesSseEncoder::frame(Frames& out, std::string_view type, boost::json::object payload,
                                jsonio::Lent lent) {
  // An ordinary frame is written at once unless something is queued. If a refusal closes a text
  // part while closings are held, the frame that announces the refusal part has to queue behind
  // them; otherwise it would overtake them and take a lower sequence number.
  if (!held_.empty()) {
    held_.push_back(HeldFrame{std::string(type), std::move(payload), std::move(lent), std::nullopt});
  } else {
    out.push_back(event(type, payload, lent));
  }
}

ResponsesSseEncoder::HeldFrame& ResponsesSseEncoder::measured_held_frame() {
  HeldFrame& next = held_.front();
  // Measured when the frame reaches the front, since its sequence number is not settled before
  // that. The result is stored, so asking for the size and then writing the frame measures it
  // once.
  if (!next.bytes) next.bytes = frame_bytes(next.type, next.payload, next.lent);
  return next;
}

std::optional<std::uint64_t> ResponsesSseEncoder::held_frame_bytes() {
  if (held_.empty()) return std::nullopt;
  // Reports the memory a string of this size takes, whereas pass_held_frame returns the frame's
  // plain length.
  return jsonio::string_bytes(*measured_held_frame().bytes);
}

std::string ResponsesSseEncoder::next_held_frame() {
  if (held_.empty()) return {};
  HeldFrame& next = measured_held_frame();
  std::string out = event(next.type, next.payload, next.lent, next.bytes);
  // Popped after writing, because next refers to the front element.
  held_.pop_front();
  return out;
}

void ResponsesSseEncoder::append_next_held_frame(std::string& into) {
  if (held_.empty()) return;
  HeldFrame& next = held_.front();
  // Writes into the caller's buffer without measuring, so growth of that buffer is up to the
  // caller.
  append_event(into, next.type, next.payload, next.lent);
  held_.pop_front();
}

std::uint64_t ResponsesSseEncoder::pass_held_frame() {
  if (held_.empty()) return 0;
  const std::uint64_t bytes = *measured_held_frame().bytes;
  held_.pop_front();
  // A frame passed over still uses up its number, so the frames after it are numbered as if it had
  // been written. The size is taken first, as it depends on the number before the increment.
  ++sequence_number_;
  return bytes;
}

std::optional<boost::json::object> ResponsesSseEncoder::finished_response() const {
  // Before the terminal there is no final status to show.
  if (!terminal_) return std::nullopt;
  // No Lent is given, so the object holds full copies and does not depend on the encoder
  // afterwards.
  return response(finished_status_, finished_failure_ ? &*finished_failure_ : nullptr);
}

std::string ResponsesSseEncoder::delta_frame_head(std::string_view type, std::string_view item_id,
                                                  std::uint64_t output_index) {
  std::string out;
  // The type is counted twice because it is written twice, once per line.
  out.reserve(96 + 2 * type.size() + item_id.size());
  out += "event: ";
  out += type;
  out += "\ndata: {\"type\":\"";
  out += type;  // the fixed frame types need no escaping
  out += "\",\"sequence_number\":";
  // The number is taken right here, so the finished frame has to go out directly. Used while
  // closings are queued, it would take a number ahead of theirs.
  out += std::to_string(sequence_number_++);
  out += ",\"item_id\":";
  jsonio::append_json_string(out, item_id);
  out += ",\"output_index\":";
  out += std::to_string(output_index);
  // The JSON object is still open at this point; each caller adds its own members and the closing
  // brace.
  return out;
}

std::string ResponsesSseEncoder::text_delta_frame(const state::MessageState& message, std::string_view delta) {
  std::string out = delta_frame_head("response.output_text.delta", message.item_id, message.output_index);
  // Text is the first part of its message, hence the fixed index 0. The empty logprobs list is
  // fixed too: probability records travel in the frames built by provider_logprobs.
  out += ",\"content_index\":0,\"delta\":";
  jsonio::append_json_string(out, delta);
  out += ",\"logprobs\":[]}\n\n";
  return out;
}

std::string ResponsesSseEncoder::summary_delta_frame(const state::ReasoningState& item, std::uint32_t summary_index,
                                                     std::string_view delta) {
  std::string out = delta_frame_head("response.reasoning_summary_text.delta", item.item_id, item.output_index);
  out += ",\"summary_index\":";
  out += std::to_string(summary_index);
  out += ",\"delta\":";
  jsonio::append_json_string(out, delta);
  out += "}\n\n";
  return out;
}

// Sends nothing. The counts appear in the terminal frame's response object, so usage has to be fed
// before the terminal event, after which feed_event refuses everything.
void ResponsesSseEncoder::note_usage(const events::Usage& usage) {
  // A whole snapshot replaces the earlier one; partial ones are ignored.
  if (usage.input_tokens && usage.output_tokens) usage_ = usage;
}

boost::json::value ResponsesSseEncoder::usage_value(ResponseStatus status) const {
  if (status == ResponseStatus::in_progress) return nullptr;
  boost::json::value usage = nullptr;
  // Without a whole snapshot the value stays null instead of showing zeros.
  if (usage_ && usage_->input_tokens && usage_->output_tokens) {
    const events::Usage& u = *usage_;
    boost::json::object o;
    // The input count is shown whole, with the cached part repeated in the details: 100 input
    // tokens with 30 cached give 100 and 30 here, while messages_usage would report 70 and 30.
    o["input_tokens"] = *u.input_tokens;
    boost::json::object input_details;
    input_details["cached_tokens"] = u.cached_input_tokens.value_or(0);
    input_details["cache_write_tokens"] = u.cache_creation_input_tokens.value_or(0);
    // Left out when not reported, unlike the two counts above, which fall back to 0.
    if (u.cache_creation_1h_input_tokens) input_details["cache_write_1h_tokens"] = *u.cache_creation_1h_input_tokens;
    o["input_tokens_details"] = std::move(input_details);
    o["output_tokens"] = *u.output_tokens;
    o["output_tokens_details"] = boost::json::object{{"reasoning_tokens", u.reasoning_tokens.value_or(0)}};
    o["total_tokens"] = common::saturating_add(*u.input_tokens, *u.output_tokens);
    auto unreported = u.unreported_token_details();
    // A missing detail shows as 0 above, so the names of unreported details go out beside the
    // counts.
    if (!unreported.empty()) {
      boost::json::array names;
      for (std::string_view n : unreported) names.emplace_back(n);
      o["unreported_token_details"] = std::move(names);
    }
    usage = std::move(o);
  }
  web_search::annotate_usage_details(usage, web_search_);
  tool_search::annotate_tool_search_usage_details(usage, tool_search_prelude_ ? tool_search_prelude_->rounds : 0);
  return usage;
}

// A slot holds a kind and a key; the item's state is looked up in the map for that kind. No value
// means the state was not found, and output() then leaves the slot out.
std::optional<boost::json::value> ResponsesSseEncoder::slot_item(const state::OutputSlot& slot,
                                                                 ResponseStatus status, jsonio::Lent* lent) const {
  const bool final = status != ResponseStatus::in_progress;
  const Status default_status = item_status(status);
  switch (slot.kind) {
    case SlotKind::gateway_message:
    case SlotKind::provider_message: {
      // The gateway message has one fixed key, so the slot's own key matters just for provider
      // messages.
      const MessageKey key = slot.kind == SlotKind::gateway_message ? MessageKey::gateway()
                                                                    : MessageKey::provider(slot.key);
      auto it = messages_.find(key);
      if (it == messages_.end()) return std::nullopt;
      return it->second.item_at_phase(final, default_status, "terminal", lent);
    }
    case SlotKind::tool: {
      auto it = tools_.find(slot.key);
      if (it == tools_.end()) return std::nullopt;
      return it->second.item(default_status, lent);
    }
    case SlotKind::reasoning: {
      auto it = reasoning_.find(slot.key);
      if (it == reasoning_.end()) return std::nullopt;
      return it->second.item(final, default_status, envelope_.include_encrypted_reasoning, lent);
    }
    case SlotKind::hosted: {
      auto it = hosted_.find(slot.key);
      if (it == hosted_.end()) return std::nullopt;
      // Lent where the output holds it (`output`).
      return lent != nullptr ? boost::json::value(nullptr) : it->second.item;
    }
    case SlotKind::routed_reasoning:
      if (!routed_reasoning_) return std::nullopt;
      return routed_reasoning_->item(final, default_status, envelope_.include_encrypted_reasoning, lent);
  }
  return std::nullopt;
}

boost::json::array ResponsesSseEncoder::output(ResponseStatus status, jsonio::Lent* lent) const {
  boost::json::array items;
  // Room for every item at once: a lent item's place in the array stays.
  items.reserve(output_slots_.size());
  for (const state::OutputSlot& slot : output_slots_) {
    auto item = slot_item(slot, status, lent);
    if (!item) continue;
    items.push_back(std::move(*item));
    // A hosted item is lent as a whole, so its placeholder is the array element itself and can be
    // registered only once it sits there. The lookup cannot miss, since slot_item has just found
    // the entry.
    if (lent != nullptr && slot.kind == SlotKind::hosted) lent->value(&items.back(), hosted_.find(slot.key)->second.item);
  }
  return items;
}

// Builds the full response object for the opening frames, the terminal frame and
// finished_response(). With a Lent, large values become null placeholders that are filled in on
// writing; without one they are copied.
boost::json::object ResponsesSseEncoder::response(ResponseStatus status, const errors::Failure* failure,
                                                  jsonio::Lent* lent) const {
  boost::json::object r;
  // The envelope's values echo the client's request (its tools may be
  // large): lent, like the items, when the caller lends, once the object
  // holds all its members.
  std::vector<std::pair<std::string_view, const boost::json::value*>> lent_echoes;
  // Only notes the key and the source for now. Lending needs the address of the member, which may
  // change while r still gains members.
  const auto echo = [&](std::string_view key, const boost::json::value& value) {
    r[key] = lent != nullptr ? boost::json::value(nullptr) : value;
    if (lent != nullptr) lent_echoes.emplace_back(key, &value);
  };
  // Twenty fixed members and the optional list of ignored parameters.
  r.reserve(21);
  r["id"] = response_id_;
  r["object"] = "response";
  r["created_at"] = created_at_;
  if (status == ResponseStatus::completed) {
    // The encoder reads no clock: the completion time repeats the creation time it was given.
    r["completed_at"] = created_at_;
  } else {
    r["completed_at"] = nullptr;
  }
  r["status"] = name(status);
  if (status == ResponseStatus::failed) {
    boost::json::object error;
    error["code"] = "server_error";
    // The failure may be absent, in which case the fixed message stands in. Otherwise the client
    // sees the failure's safe_message and not its other details.
    error["message"] = failure != nullptr ? std::string_view(failure->safe_message) : "Gateway stream failed.";
    r["error"] = std::move(error);
  } else {
    r["error"] = nullptr;
  }
  if (status == ResponseStatus::incomplete) {
    r["incomplete_details"] = boost::json::object{{"reason", "max_output_tokens"}};
  } else {
    r["incomplete_details"] = nullptr;
  }
  r["instructions"] = nullptr;
  echo("metadata", envelope_.metadata);
  r["model"] = model_;
  // The items can be lent right away: they sit in the array's own storage, which stays in place
  // when r gains further members.
  r["output"] = output(status, lent);
  r["parallel_tool_calls"] = envelope_.parallel_tool_calls;
  echo("temperature", envelope_.temperature);
  echo("top_p", envelope_.top_p);
  echo("reasoning", envelope_.reasoning);
  echo("tool_choice", envelope_.tool_choice);
  echo("tools", envelope_.tools);
  echo("max_output_tokens", envelope_.max_output_tokens);
  echo("previous_response_id", envelope_.previous_response_id);
  r["usage"] = usage_value(status);
  // The member is left out entirely when no parameter was ignored.
  if (!envelope_.ignored_parameters.empty()) {
    boost::json::array names;
    for (const std::string& n : envelope_.ignored_parameters) names.emplace_back(n);
    r["x-tessaline-ignored-parameters"] = std::move(names);
  }
  for (const auto& [key, value] : lent_echoes) lent->value(r.if_contains(key), *value);
  return r;
}

FramesResult ResponsesSseEncoder::start() {
  if (started_) return refuse("Responses stream was started more than once.");
  // Set before the preludes run, because feed_event refuses events on a stream that has not
  // started.
  started_ = true;
  Frames out;
  for (std::string_view type : {"response.created", "response.in_progress"}) {
    jsonio::Lent lent;
    // Built anew for each of the two frames, as the payload and its lent entries are moved into
    // the frame.
    boost::json::object payload = payload_with_response(response(ResponseStatus::in_progress, nullptr, &lent));
    frame(out, type, std::move(payload), std::move(lent));
  }

  auto feed_all = [&](const std::vector<Event>& prelude) -> Checked {
    for (const Event& e : prelude) {
      // Calls feed_event and not feed(): a prelude event may close an item and leave frames
      // queued, and feed() would refuse the next one. Later frames join the queue, so the order
      // holds.
      auto fed = feed_event(e);
      if (!fed) return common::unexpected(std::move(fed).error());
      for (std::string& f : *fed) out.push_back(std::move(f));
    }
    return common::Ok{};
  };
  if (web_search_) {
    // Web search items are played first and so take lower output indexes than the tool search
    // items.
    if (auto fed = feed_all(web_search::responses_web_search_events(*web_search_, response_id_)); !fed) {
      return common::unexpected(std::move(fed).error());
    }
  }
  if (tool_search_prelude_) {
    // Copied: feeding must not see the prelude change under it.
    const std::vector<Event> prelude = tool_search_prelude_->events;
    if (auto fed = feed_all(prelude); !fed) return common::unexpected(std::move(fed).error());
  }
  return out;
}

FramesResult ResponsesSseEncoder::feed(const Event& event) {
  // Held frames lend texts from the encoder's state. Another event could change or move such a
  // text before the frame is written, so the caller must empty the queue first.
  if (!held_.empty()) return refuse("Responses stream was fed before its held frames were taken.");
  return feed_event(event);
}

namespace {

// Finds a kept string in either the message or the tool map, with the member pointer choosing the
// field. Null means the entry does not exist yet, so the event's text would start a new string.
template <typename Map, typename Key>
const std::string* found_text(const Map& map, const Key& key, std::string Map::mapped_type::*member) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &(found->second.*member);
}

// Null when either the item or the summary part is missing; in both cases the text would open a
// new part.
const std::string* summary_text(const std::map<std::uint32_t, state::ReasoningState>& reasoning,
                                std::uint32_t key, std::uint32_t summary_index) {
  auto item = reasoning.find(key);
  if (item == reasoning.end()) return nullptr;
  auto part = item->second.summary.find(summary_index);
  return part == item->second.summary.end() ? nullptr : &part->second;
}

// What a string of `capacity` holds on the heap: nothing while its text
// fits in the string itself.
std::uint64_t heap_bytes(std::size_t capacity) {
  // An empty string's capacity is the room inside the object itself, 15 characters in libstdc++.
  // There a capacity of 15 counts as 0 and one of 31 as string_bytes(31).
  return capacity <= std::string().capacity() ? 0 : jsonio::string_bytes(capacity);
}
std::uint64_t held_bytes(const std::string& kept) { return heap_bytes(kept.capacity()); }

}  // namespace

// Each case follows the one of `feed_event` that appends the event's text.
std::optional<ResponsesSseEncoder::KeptText> ResponsesSseEncoder::kept_text(const Event& event) const {
  using state::MessageState;
  const auto message = [this](MessageKey key, DeltaKind kind) {
    return found_text(messages_, key, kind == DeltaKind::text ? &MessageState::text : &MessageState::refusal);
  };
  // Tells which kept string an event would extend, without changing anything. No value means the
  // event adds no kept text; a value with a null target means the string is yet to be created.
  switch (event.kind()) {
    case EventKind::text_delta:
      return KeptText{message(MessageKey::gateway(), DeltaKind::text), event.get_if<Event::TextDelta>()->text};
    case EventKind::refusal_delta:
      return KeptText{message(MessageKey::gateway(), DeltaKind::refusal), event.get_if<Event::RefusalDelta>()->text};
    case EventKind::provider_text_delta: {
      const auto& e = *event.get_if<Event::ProviderTextDelta>();
      return KeptText{message(MessageKey::provider(e.output_index), DeltaKind::text), e.text};
    }
    case EventKind::provider_refusal_delta: {
      const auto& e = *event.get_if<Event::ProviderRefusalDelta>();
      return KeptText{message(MessageKey::provider(e.output_index), DeltaKind::refusal), e.text};
    }
    case EventKind::reasoning_summary_delta: {
      // The same test as in feed_event. If the two drifted apart, growth would be foretold for
      // text that is then dropped, or missed for text that is kept.
      if (envelope_.reasoning_summaries_suppressed) return std::nullopt;
      const auto& e = *event.get_if<Event::ReasoningSummaryDelta>();
      return KeptText{summary_text(reasoning_, e.output_index, e.summary_index), e.text};
    }
    case EventKind::thinking_delta: {
      if (envelope_.reasoning_summaries_suppressed) return std::nullopt;
      const auto& e = *event.get_if<Event::ThinkingDelta>();
      return KeptText{summary_text(reasoning_, e.index, 0), e.text};
    }
    case EventKind::reasoning_text_delta: {
      const std::string& text = event.get_if<Event::ReasoningTextDelta>()->text;
      if (text.empty() || !envelope_.reasoning_displayed) return std::nullopt;
      // Uses the key that displayed_reasoning will pick. If that is a new item, the lookup finds
      // nothing and the text counts as a fresh string.
      return KeptText{summary_text(reasoning_, displayed_reasoning_key(), 0), text};
    }
    case EventKind::reasoning_content_delta: {
      const std::string& text = event.get_if<Event::ReasoningContentDelta>()->text;
      if (text.empty() || !(envelope_.reasoning_output_exposed || envelope_.reasoning_displayed)) return std::nullopt;
      // Stays null until the routed item has its summary part, which route_reasoning creates with
      // the first text it may show.
      const std::string* into = nullptr;
      if (routed_reasoning_) {
        auto part = routed_reasoning_->summary.find(0);
        if (part != routed_reasoning_->summary.end()) into = &part->second;
      }
      return KeptText{into, text};
    }
    case EventKind::tool_arguments_delta: {
      const auto& e = *event.get_if<Event::ToolArgumentsDelta>();
      return KeptText{found_text(tools_, e.index, &tool_state::ToolState::arguments), e.text};
    }
    default:
      return std::nullopt;
  }
}

// Foretells how much heap memory feeding this event would add for kept text, so a caller can check
// a limit beforehand. It depends on keep_text growing strings by the same rule.
std::optional<std::uint64_t> ResponsesSseEncoder::kept_growth(const Event& event) const {
  std::optional<KeptText> kept = kept_text(event);
  if (!kept) return std::nullopt;
  // A string that does not exist yet starts with the capacity of an empty one and size 0.
  const std::size_t capacity = kept->into != nullptr ? kept->into->capacity() : std::string().capacity();
  const std::size_t size = kept->into != nullptr ? kept->into->size() : 0;
  const std::size_t room = common::grown_room(capacity, size + kept->text.size(), std::nullopt);
  return heap_bytes(room) - heap_bytes(capacity);
}

void ResponsesSseEncoder::keep_text(std::string& kept, std::string_view text) {
  if (text.empty()) return;
  const std::size_t room = common::grown_room(kept.capacity(), kept.size() + text.size(), std::nullopt);
  // Reserves the room computed above instead of letting append choose its own, so the real
  // capacity follows the same rule as the forecast in kept_growth.
  if (room > kept.capacity()) common::reserve_exactly(kept, room);
  kept.append(text);
}

std::uint64_t ResponsesSseEncoder::kept_bytes() const {
  std::uint64_t bytes = 0;
  // Counts the same strings that kept_text can name. Annotations, probability records, encrypted
  // content and hosted items are not included. A new kind of kept text has to be added in both
  // places and grown through keep_text.
  for (const auto& [key, m] : messages_) bytes += held_bytes(m.text) + held_bytes(m.refusal);
  for (const auto& [key, r] : reasoning_) {
    for (const auto& [index, text] : r.summary) bytes += held_bytes(text);
  }
  if (routed_reasoning_) {
    for (const auto& [index, text] : routed_reasoning_->summary) bytes += held_bytes(text);
  }
  for (const auto& [key, tool] : tools_) bytes += held_bytes(tool.arguments);
  return bytes;
}

FramesResult ResponsesSseEncoder::feed_event(const Event& event) {
  // The lifecycle is checked here and not in feed(), so it covers the prelude events that start()
  // plays as well.
  if (!started_) return refuse("Responses stream must be started before provider events.");
  if (terminal_) return refuse("Responses stream received an event after its terminal.");

  // Sends each event to the method for its kind. The get_if results are used without a null check
  // because the case label has already fixed the kind.
  switch (event.kind()) {
    case EventKind::gemini_thought_part:
    case EventKind::thinking_signature:
    case EventKind::redacted_thinking:
    case EventKind::text_block_started:
    case EventKind::citation_delta:
    case EventKind::safeguard_results:
      // These kinds are accepted without a frame and leave the encoder's state as it was, so the
      // stream goes on.
      return Frames{};
    case EventKind::text_delta:
      // No item ID is passed: the gateway message uses the ID derived from the seed.
      return content_delta(MessageKey::gateway(), std::nullopt, DeltaKind::text,
                           event.get_if<Event::TextDelta>()->text);
    case EventKind::image:
      return common::unexpected(encode::image_output_unsupported());
    case EventKind::refusal_delta:
      return content_delta(MessageKey::gateway(), std::nullopt, DeltaKind::refusal,
                           event.get_if<Event::RefusalDelta>()->text);
    case EventKind::choice_logprobs_delta:
      return refuse("Chat token probabilities cannot be projected on this surface.");
    case EventKind::provider_text_delta: {
      const auto& e = *event.get_if<Event::ProviderTextDelta>();
      return content_delta(MessageKey::provider(e.output_index), std::string_view(e.item_id), DeltaKind::text, e.text);
    }
    case EventKind::provider_responses_logprobs:
      return provider_logprobs(*event.get_if<Event::ProviderResponsesLogprobs>());
    case EventKind::provider_refusal_delta: {
      const auto& e = *event.get_if<Event::ProviderRefusalDelta>();
      return content_delta(MessageKey::provider(e.output_index), std::string_view(e.item_id), DeltaKind::refusal,
                           e.text);
    }
    case EventKind::provider_output_item_started: {
      const auto& e = *event.get_if<Event::ProviderOutputItemStarted>();
      return provider_output_item_started(e.output_index, e.item_id, e.kind, e.status, e.phase);
    }
    case EventKind::provider_output_item_completed: {
      const auto& e = *event.get_if<Event::ProviderOutputItemCompleted>();
      return provider_output_item_completed(e.output_index, e.item_id, e.kind, e.status, e.phase);
    }
    case EventKind::reasoning_summary_delta: {
      // Suppressed summaries do not even open an item, so no output index is used up.
      if (envelope_.reasoning_summaries_suppressed) return Frames{};
      const auto& e = *event.get_if<Event::ReasoningSummaryDelta>();
      return reasoning_summary_delta(e.output_index, e.summary_index, e.item_id, e.text);
    }
    case EventKind::thinking_delta: {
      if (envelope_.reasoning_summaries_suppressed) return Frames{};
      const auto& e = *event.get_if<Event::ThinkingDelta>();
      // Thinking text brings no item ID, so one is derived from its index. Deltas with the same
      // index get the same ID and extend one item.
      const std::string id = encode::stable_public_id("rs", response_id_ + ":thinking:" + std::to_string(e.index));
      return reasoning_summary_delta(e.index, 0, id, e.text);
    }
    case EventKind::encrypted_reasoning:
      return encrypted_reasoning(*event.get_if<Event::EncryptedReasoning>());
    case EventKind::reasoning_text_delta:
      return displayed_reasoning(event.get_if<Event::ReasoningTextDelta>()->text);
    case EventKind::reasoning_content_delta: {
      const auto& e = *event.get_if<Event::ReasoningContentDelta>();
      return route_reasoning(e.route_sha256, e.text);
    }
    case EventKind::tool_call_started:
      return tool_started(*event.get_if<Event::ToolCallStarted>());
    case EventKind::tool_arguments_delta:
      return tool_arguments(*event.get_if<Event::ToolArgumentsDelta>());
    case EventKind::tool_call_completed:
      return tool_completed(*event.get_if<Event::ToolCallCompleted>());
    case EventKind::server_tool_use_started:
    case EventKind::server_tool_arguments_delta:
    case EventKind::server_tool_use_completed:
    case EventKind::server_tool_result:
      // Unlike the ignored kinds above, these end the encoding with an error, so the client does
      // not get an answer with a tool step silently missing.
      return refuse("Responses cannot represent a provider server tool.");
    case EventKind::hosted_tool_item_started: {
      const auto& e = *event.get_if<Event::HostedToolItemStarted>();
      return hosted_started(e.output_index, e.item);
    }
    case EventKind::hosted_tool_item_progress:
      return hosted_progress(*event.get_if<Event::HostedToolItemProgress>());
    case EventKind::hosted_tool_item_completed: {
      const auto& e = *event.get_if<Event::HostedToolItemCompleted>();
      return hosted_completed(e.output_index, e.item);
    }
    case EventKind::provider_text_annotation:
      return text_annotation(*event.get_if<Event::ProviderTextAnnotation>());
    case EventKind::usage:
      note_usage(event.get_if<Event::Usage>()->usage);
      return Frames{};
    case EventKind::completed:
    case EventKind::stop_sequence_matched:  // the matched text is not shown
    case EventKind::paused_turn:
      return finish(ResponseStatus::completed, nullptr);
    case EventKind::incomplete:
      return finish(ResponseStatus::incomplete, nullptr);
    case EventKind::failed:
      // The pointer refers into the event and is valid for this call; finish() copies the failure
      // for later use.
      return finish(ResponseStatus::failed, &event.get_if<Event::Failed>()->failure);
  }
  return Frames{};
}

FramesResult ResponsesSseEncoder::finish(ResponseStatus status, const errors::Failure* failure) {
  // A refused answer forms no carrier (encode/reasoning_carrier.h).
  const bool refused = std::any_of(messages_.begin(), messages_.end(),
                                   [](const auto& m) { return m.second.refusal_started; });
  // A carrier is required when a completed, unrefused answer has both tool calls and routed
  // reasoning. The check comes before any item is closed, so a refusal here leaves the items as
  // they were.
  if (status == ResponseStatus::completed && !tools_.empty() && routed_reasoning_ && !refused) {
    if (!reasoning_carrier_) return refuse("Responses Fireworks reasoning was not sealed by gateway authority.");
    // Has to happen before the loop below, where closing the routed item renders its encrypted
    // content.
    if (envelope_.include_encrypted_reasoning) routed_reasoning_->encrypted_content = *reasoning_carrier_;
  }
  // A failed response closes its open items as incomplete too.
  const Status terminal_status = status == ResponseStatus::completed ? Status::completed : Status::incomplete;

  Frames out;
  auto append = [&out](Frames frames) {
    for (std::string& f : frames) out.push_back(std::move(f));
  };
  // The loop walks a copy, so a change to output_slots_ while items close cannot disturb it. Slot
  // order also means the closing frames follow the output indexes.
  const std::vector<state::OutputSlot> slots = output_slots_;
  for (const state::OutputSlot& slot : slots) {
    // Announced items close with the terminal's status; gateway-made ones
    // always complete.
    const Status announced_status = provider_outputs_.contains(slot.key) ? terminal_status : Status::completed;
    switch (slot.kind) {
      case SlotKind::gateway_message:
        // Closes as completed whatever the terminal was, even when the response itself is
        // incomplete or failed.
        append(close_message(MessageKey::gateway(), Status::completed));
        break;
      case SlotKind::provider_message:
        append(close_message(MessageKey::provider(slot.key), terminal_status));
        break;
      case SlotKind::tool: {
        auto it = tools_.find(slot.key);
        // The done flag is tested here for tools, whereas the message and reasoning methods test
        // it themselves.
        if (it != tools_.end() && !it->second.done) append(close_tool(slot.key, announced_status));
        break;
      }
      case SlotKind::reasoning:
        append(close_reasoning(slot.key, announced_status));
        break;
      case SlotKind::hosted:
        append(close_hosted(slot.key));
        break;
      case SlotKind::routed_reasoning:
        append(close_routed_reasoning(terminal_status));
        break;
    }
  }
  terminal_ = true;
  // Kept so that finished_response() can build the same object again later; the failure is copied
  // because the original belongs to the event.
  finished_status_ = status;
  if (failure != nullptr) finished_failure_ = *failure;
  std::string type = "response.";
  type += name(status);
  jsonio::Lent lent;
  // Built after the loop, so the items appear with the status they were closed with.
  boost::json::object payload = payload_with_response(response(status, failure, &lent));
  // Sent as a closing frame: when frames are held it joins the queue last, behind the item
  // closings.
  close_frame(out, type, std::move(payload), std::move(lent));
  return out;
}

}  // namespace encode_responses
