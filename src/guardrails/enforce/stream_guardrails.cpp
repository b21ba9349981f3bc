#include "guardrails/enforce/stream_guardrails.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "guardrails/output.h"
#include "jsonio/compact_json.h"
#include "jsonio/record.h"

namespace guardrails {

namespace {

using events::Event;
using events::EventKind;

struct SegmentDecision {
  std::string action;
  std::string release;
  std::string pending;
  std::optional<errors::Failure> failure;
};

const jsonio::Record<SegmentDecision>& decision_record() {
  static const jsonio::Record<SegmentDecision> kRecord(
      "SegmentDecision", {
                             jsonio::required("action", &SegmentDecision::action),
                             jsonio::optional("release", &SegmentDecision::release),
                             jsonio::optional("pending", &SegmentDecision::pending),
                             jsonio::optional("failure", &SegmentDecision::failure),
                         },
      {.object_only = true});
  return kRecord;
}

jsonio::Result<SegmentDecision> parse_segment_decision(std::string_view text) {
  return decision_record().parse(text);
}

common::Unexpected<errors::Failure> fail() { return common::unexpected(plan::error_failure()); }

// The channel of a text event and its text; none for other kinds.
std::optional<std::pair<TextChannel, const std::string*>> text_of(const Event& e) {
  using K = TextChannel::Kind;
  if (auto* v = e.get_if<Event::TextDelta>()) return std::pair{TextChannel{K::text, 0, {}}, &v->text};
  if (auto* v = e.get_if<Event::RefusalDelta>()) return std::pair{TextChannel{K::refusal, 0, {}}, &v->text};
  if (auto* v = e.get_if<Event::ProviderTextDelta>()) {
    return std::pair{TextChannel{K::provider_text, v->output_index, v->item_id}, &v->text};
  }
  if (auto* v = e.get_if<Event::ProviderRefusalDelta>()) {
    return std::pair{TextChannel{K::provider_refusal, v->output_index, v->item_id}, &v->text};
  }
  return std::nullopt;
}

Event event_of(const TextChannel& channel, std::string text) {
  switch (channel.kind) {
    case TextChannel::Kind::text: return Event(Event::TextDelta{std::move(text)});
    case TextChannel::Kind::refusal: return Event(Event::RefusalDelta{std::move(text)});
    case TextChannel::Kind::provider_text:
      return Event(Event::ProviderTextDelta{channel.output_index, channel.item_id, std::move(text)});
    case TextChannel::Kind::provider_refusal:
      return Event(Event::ProviderRefusalDelta{channel.output_index, channel.item_id, std::move(text)});
  }
  return Event(Event::TextDelta{std::move(text)});
}

enum class Passage { Pass, FlushThenPass, Refuse };

Passage passage_of(EventKind kind) {
  switch (kind) {
    case EventKind::provider_output_item_started:
    case EventKind::provider_output_item_completed:
    case EventKind::text_block_started:
      return Passage::FlushThenPass;
    case EventKind::gemini_thought_part:
    case EventKind::thinking_signature:
    case EventKind::redacted_thinking:
    case EventKind::encrypted_reasoning:
    case EventKind::reasoning_text_delta:
    case EventKind::safeguard_results:
    case EventKind::usage:
    case EventKind::completed:
    case EventKind::incomplete:
    case EventKind::stop_sequence_matched:
    case EventKind::paused_turn:
    case EventKind::failed:
      return Passage::Pass;
    default:
      return Passage::Refuse;
  }
}

}  // namespace

boost::asio::awaitable<StreamRedactor::Decision> StreamRedactor::release(bool final) {
  if (state_.pending.empty() && !final) co_return std::optional<std::string>();
  boost::json::object arg;
  arg["request_id"] = *state_.request_id;
  arg["pending"] = state_.pending;
  arg["final"] = final;
  arg["settled_bytes"] = state_.settled_bytes;
  const std::size_t sent = state_.pending.size();
  auto reply = co_await bridge::call_before(bridge_, "enforce_output_segment", jsonio::compact_json(arg), state_.deadline);
  if (!reply || !*reply) co_return fail();
  auto decision = parse_segment_decision(**reply);
  if (!decision) co_return fail();
  if (decision->action != "allow") {
    if (decision->failure) co_return common::unexpected(std::move(*decision->failure));
    co_return fail();
  }
  state_.pending = std::move(decision->pending);
  if (sent > state_.pending.size()) state_.settled_bytes += sent - state_.pending.size();
  if (decision->release.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(decision->release));
}

boost::asio::awaitable<StreamRedactor::Flushed> StreamRedactor::flush() {
  if (!state_.channel) co_return std::optional<Event>();
  auto released = co_await release(true);
  TextChannel closed = std::move(*state_.channel);
  state_.channel.reset();
  if (!released) co_return common::unexpected(std::move(released.error()));
  if (!*released) co_return std::optional<Event>();
  co_return std::optional<Event>(event_of(closed, std::move(**released)));
}

boost::asio::awaitable<StreamGuardrails::Released> StreamRedactor::admit(TextChannel channel, const std::string& text) {
  std::vector<Event> out;
  if (state_.channel && *state_.channel != channel) {
    auto flushed = co_await flush();
    if (!flushed) co_return common::unexpected(std::move(flushed.error()));
    if (*flushed) out.push_back(std::move(**flushed));
  }
  if (state_.pending.size() + text.size() > kMaxPendingBytes) co_return fail();
  state_.channel = channel;
  state_.pending += text;
  auto released = co_await release(false);
  if (!released) co_return common::unexpected(std::move(released.error()));
  if (*released) out.push_back(event_of(channel, std::move(**released)));
  co_return out;
}

boost::asio::awaitable<StreamGuardrails::Released> StreamGuardrails::release(bridge::Bridge& bridge, Event event,
                                                                             bool final) {
  std::vector<Event> out;
  if (!request_id) {
    out.push_back(std::move(event));
    co_return out;
  }
  StreamRedactor redactor(*this, bridge);
  auto flush_into = [&]() -> boost::asio::awaitable<std::optional<errors::Failure>> {
    auto flushed = co_await redactor.flush();
    if (!flushed) co_return std::move(flushed.error());
    if (*flushed) out.push_back(std::move(**flushed));
    co_return std::nullopt;
  };
  if (final) {
    if (auto failed = co_await flush_into()) co_return common::unexpected(std::move(*failed));
  }
  if (auto text = text_of(event)) {
    auto admitted = co_await redactor.admit(text->first, *text->second);
    if (!admitted) co_return common::unexpected(std::move(admitted.error()));
    for (Event& e : *admitted) out.push_back(std::move(e));
    co_return out;
  }
  switch (passage_of(event.kind())) {
    case Passage::Refuse:
      co_return fail();
    case Passage::FlushThenPass:
      if (auto failed = co_await flush_into()) co_return common::unexpected(std::move(*failed));
      break;
    case Passage::Pass:
      break;
  }
  out.push_back(std::move(event));
  co_return out;
}

}  // namespace guardrails
