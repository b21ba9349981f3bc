// Message items of the Responses encoder: the gateway message (text and
// refusal from any dialect) and provider messages (by provider output index,
// keeping the provider's item id and phase), with their probability records,
// annotations and the gateway web search's citations.

#include <utility>

#include <boost/json/array.hpp>

#include "dialects/responses_logprobs/records.h"
#include "encode_responses/refuse.h"
#include "encode_responses/sse_encoder.h"
#include "jsonio/reader.h"
#include "web_search/citations.h"

namespace encode_responses {

namespace {

using state::MessageKey;
using state::MessageState;

// Used by the added and done frames of both part kinds, so their addressing fields agree. The
// default index 0 is the text part; a refusal passes its own index, since it may come second.
boost::json::object part_payload(const MessageState& m, boost::json::object part, std::uint32_t content_index = 0) {
  boost::json::object p;
  p["item_id"] = m.item_id;
  p["output_index"] = m.output_index;
  p["content_index"] = content_index;
  p["part"] = std::move(part);
  return p;
}

}  // namespace

namespace {

// Returns a view into the stored state, not a copy, so it must not be kept across a later feed
// that may grow the text. An unknown key gives an empty view, the same as a message without text.
std::string_view text_of(const std::map<MessageKey, MessageState>& messages, MessageKey key) {
  auto found = messages.find(key);
  return found == messages.end() ? std::string_view() : std::string_view(found->second.text);
}

}  // namespace

std::string_view ResponsesSseEncoder::gateway_text() const { return text_of(messages_, MessageKey::gateway()); }

std::string_view ResponsesSseEncoder::provider_message_text(std::uint32_t provider_index) const {
  return text_of(messages_, MessageKey::provider(provider_index));
}

// Finds the message of this key or opens it. Opening takes the next output index, stores the
// state, appends a slot and announces the item. The index equals the slot's position: with two
// slots present the new message gets 2, so the slot must be appended in the same step.
Checked ResponsesSseEncoder::ensure_message(MessageKey key, const std::optional<std::string_view>& item_id,
                                            Frames& out) {
  const bool provider = key.source == MessageKey::Source::provider;
  if (auto it = messages_.find(key); it != messages_.end()) {
    // The ID is compared for provider messages alone; content for the gateway message arrives
    // without one.
    if (provider && item_id && *item_id != it->second.item_id) {
      return refuse("Responses message item changed provider identity.");
    }
    return common::Ok{};
  }
  // The provider's ID becomes the public item ID, so a message cannot be opened without it. The
  // state is still untouched here.
  if (provider && !item_id) return refuse("Responses provider message omitted its item ID.");
  MessageState message;
  message.item_id = provider ? std::string(*item_id) : message_id_;
  message.output_index = output_slots_.size();
  boost::json::object payload;
  payload["output_index"] = message.output_index;
  // Rendered while the message is still a local value; the emplace below moves its contents away.
  payload["item"] = message.item_at_phase(false, Status::in_progress, "terminal");
  messages_.emplace(key, std::move(message));
  output_slots_.push_back(
      {provider ? state::SlotKind::provider_message : state::SlotKind::gateway_message, key.index});
  frame(out, "response.output_item.added", std::move(payload));
  return common::Ok{};
}

FramesResult ResponsesSseEncoder::content_delta(MessageKey key, const std::optional<std::string_view>& item_id,
                                                DeltaKind kind, std::string_view delta) {
  Frames out;
  if (auto ok = ensure_message(key, item_id, out); !ok) return common::unexpected(std::move(ok).error());
  // The lookup cannot miss, because ensure_message has just found or created the entry.
  MessageState& m = messages_.find(key)->second;
  if (m.done) return refuse("Responses content arrived after message completion.");
  const bool text = kind == DeltaKind::text;
  // A refusal may end an answer that began as text, in a part of its own (a
  // provider's content filter cuts text short this way); text never follows
  // a refusal, and a refusal begun before any text stays the only part.
  if (text && m.refusal_started) return refuse("Responses output cannot mix text and refusal deltas.");
  // Must run before the refusal flag is set below, since it detects the first refusal delta. Text
  // "Hel" followed by a refusal sets the flag, closes the text part and opens a second part at
  // refusal_index(); later refusal deltas leave the flag as it is.
  if (!text && !m.refusal_started && m.text_started) m.refusal_after_text = true;
  // A reference to the flag of this kind, so the old value has to be copied before it is set. That
  // copy decides whether the part still needs announcing.
  bool& started = text ? m.text_started : m.refusal_started;
  const bool was_started = started;
  started = true;
  // Kept as well as streamed, because the closing frames and the response object show the whole
  // text.
  keep_text(text ? m.text : m.refusal, delta);
  if (!was_started) {
    // The text part is whole once the refusal begins: it is closed first.
    if (m.refusal_after_text) close_text_part(key, m, out);
    // Sent through frame(), not pushed directly: closing the text part may just have queued
    // frames, and this one has to stay behind them.
    frame(out, "response.content_part.added",
          text ? part_payload(m, state::empty_text_part())
               : part_payload(m, state::empty_refusal_part(), m.refusal_index()));
  }
  if (text) {
    // A text delta never follows a closing frame: no frame is held here.
    out.push_back(text_delta_frame(m, delta));
  } else {
    boost::json::object p;
    p["item_id"] = m.item_id;
    p["output_index"] = m.output_index;
    p["content_index"] = m.refusal_index();
    p["delta"] = delta;
    frame(out, "response.refusal.delta", std::move(p));
  }
  return out;
}

FramesResult ResponsesSseEncoder::provider_logprobs(const events::Event::ProviderResponsesLogprobs& e) {
  if (e.content_index != 0) return refuse("Responses probability records for multipart content are unsupported.");
  Frames out;
  const MessageKey key = MessageKey::provider(e.output_index);
  if (auto ok = ensure_message(key, std::string_view(e.item_id), out); !ok) {
    return common::unexpected(std::move(ok).error());
  }
  auto found = messages_.find(key);
  if (found == messages_.end()) return refuse("Responses probabilities arrived before message");
  MessageState& m = found->second;
  // Records may come for an item that was not announced. A start is then derived from the message
  // and marked as inferred, which keeps it distinct from an announced one.
  if (!provider_outputs_.contains(e.output_index)) {
    state::ProviderOutputStart inferred;
    inferred.item_id = e.item_id;
    inferred.output_index = m.output_index;
    inferred.inferred = true;
    inferred.kind = events::ProviderOutputItemKind::message;
    provider_outputs_.emplace(e.output_index, std::move(inferred));
  }
  if (e.item_id != m.item_id) return refuse("Responses message identity changed");
  // Records of the terminal phase may still arrive after the item is done; they are stored for the
  // response object.
  if (m.done && e.phase != "terminal") return refuse("Responses probabilities arrived after item completion");
  if (m.refusal_started) return refuse("Responses probabilities cannot attach to a refusal part.");

  const auto measured = dialects::responses_logprobs::records_retained_bytes(e.records);
  if (!measured.within_limit) return refuse("Responses probability records exceed the size limit.");
  // Compares with the room left instead of adding first, so the sum cannot overflow. The check
  // also keeps logprob_bytes within the limit, which this subtraction relies on.
  if (measured.bytes > kMaxMessageLogprobBytes - m.logprob_bytes) {
    return refuse("Responses probability output exceeds the size limit.");
  }
  m.logprob_bytes += measured.bytes;
  // One set is kept per phase, and a later set for the same phase replaces it. The closing frames
  // ask for the set of their own phase.
  m.logprobs[0].insert_or_assign(e.phase, e.records);

  const bool was_started = m.text_started;
  // Shares the flag with content_delta, so whichever comes first, text or records, announces the
  // part and the other does not repeat it.
  m.text_started = true;
  if (!was_started) frame(out, "response.content_part.added", part_payload(m, state::empty_text_part()));
  if (e.phase == "delta") {
    boost::json::object p;
    p["item_id"] = m.item_id;
    p["output_index"] = m.output_index;
    p["content_index"] = 0;
    // The text itself travels in its own delta frames. An empty delta lets a client that joins
    // deltas read the records without gaining characters.
    p["delta"] = "";
    p["logprobs"] = e.records;
    frame(out, "response.output_text.delta", std::move(p));
  }
  return out;
}

FramesResult ResponsesSseEncoder::text_annotation(const events::Event::ProviderTextAnnotation& e) {
  Frames out;
  const MessageKey key = MessageKey::provider(e.output_index);
  if (auto ok = ensure_message(key, std::string_view(e.item_id), out); !ok) {
    return common::unexpected(std::move(ok).error());
  }
  auto annotation = jsonio::parse(e.annotation);
  if (!annotation) return refuse("Responses text annotation is not valid JSON.");
  MessageState& m = messages_.find(key)->second;
  if (m.done) return refuse("Responses annotation arrived after message completion.");
  if (m.refusal_started) return refuse("Responses annotation cannot attach to a refusal part.");
  const bool was_started = m.text_started;
  m.text_started = true;
  // Taken before the push, so the first annotation gets index 0.
  const std::size_t annotation_index = m.annotations.size();
  // A copy goes into the state first; the parsed value is moved into the frame further down, so
  // the two steps cannot be swapped.
  m.annotations.push_back(*annotation);
  if (!was_started) frame(out, "response.content_part.added", part_payload(m, state::empty_text_part()));
  boost::json::object p;
  p["item_id"] = m.item_id;
  p["output_index"] = m.output_index;
  p["content_index"] = 0;
  p["annotation_index"] = annotation_index;
  p["annotation"] = std::move(*annotation);
  frame(out, "response.output_text.annotation.added", std::move(p));
  return out;
}

// Called when a refusal follows text and again when the message closes. The text_done flag turns
// the second call into a no-op, so the part is closed once.
void ResponsesSseEncoder::close_text_part(MessageKey key, MessageState& m, Frames& out) {
  if (!m.text_started || m.text_done) return;
  m.text_done = true;
  // Only text the gateway built cites the gateway's web search.
  const std::size_t first_citation = m.annotations.size();
  // Citations are worked out at closing time because they need the whole text.
  if (key.source == MessageKey::Source::gateway && web_search_) {
    for (auto& citation : web_search::url_citations(m.text, web_search_->results, true)) {
      m.annotations.push_back(std::move(citation));
    }
  }
  // Announces just the citations added above. A provider message with two annotations starts at 2
  // and skips the loop, as text_annotation has announced both. Lending begins after the last push,
  // since a growing vector would move the annotations that lent frames refer to.
  for (std::size_t i = first_citation; i < m.annotations.size(); ++i) {
    boost::json::object p;
    p["item_id"] = m.item_id;
    p["output_index"] = m.output_index;
    p["content_index"] = 0;
    p["annotation_index"] = i;
    p["annotation"] = nullptr;
    jsonio::Lent lent;
    lent.value(p.if_contains("annotation"), m.annotations[i]);
    close_frame(out, "response.output_text.annotation.added", std::move(p), std::move(lent));
  }
  // The text is lent to each frame that shows it, never copied.
  const boost::json::value* records = m.records("text_done");
  boost::json::object done;
  done["item_id"] = m.item_id;
  done["output_index"] = m.output_index;
  done["content_index"] = 0;
  done["text"] = nullptr;
  // With records the null is a placeholder for the lent value; without them the client gets a real
  // empty array.
  done["logprobs"] = records != nullptr ? boost::json::value(nullptr) : boost::json::value(boost::json::array());
  jsonio::Lent done_lent;
  done_lent.text(done.if_contains("text"), m.text);
  if (records != nullptr) done_lent.value(done.if_contains("logprobs"), *records);
  close_frame(out, "response.output_text.done", std::move(done), std::move(done_lent));
  jsonio::Lent part_lent;
  boost::json::object part = part_payload(m, m.text_part("content_part_done", &part_lent));
  close_frame(out, "response.content_part.done", std::move(part), std::move(part_lent));
}

Frames ResponsesSseEncoder::close_message(MessageKey key, Status close_status) {
  auto found = messages_.find(key);
  // Unknown and already closed messages yield no frames, so finish() can call this for each
  // message slot without checking first.
  if (found == messages_.end() || found->second.done) return {};
  MessageState& m = found->second;
  m.done = true;
  // A final status already on record wins; just a missing or in-progress one takes close_status.
  if (!m.status || *m.status == Status::in_progress) m.status = close_status;

  Frames out;
  // Closings run from the inside out: text part, refusal part, then the item that contains them.
  close_text_part(key, m, out);
  if (m.refusal_started) {
    boost::json::object done;
    done["item_id"] = m.item_id;
    done["output_index"] = m.output_index;
    done["content_index"] = m.refusal_index();
    done["refusal"] = nullptr;
    jsonio::Lent done_lent;
    done_lent.text(done.if_contains("refusal"), m.refusal);
    close_frame(out, "response.refusal.done", std::move(done), std::move(done_lent));
    jsonio::Lent part_lent;
    boost::json::object part = part_payload(m, m.refusal_part(&part_lent), m.refusal_index());
    close_frame(out, "response.content_part.done", std::move(part), std::move(part_lent));
  }
  jsonio::Lent lent;
  boost::json::object item_done;
  item_done["output_index"] = m.output_index;
  item_done["item"] = m.item_at_phase(true, close_status, "item_done", &lent);
  close_frame(out, "response.output_item.done", std::move(item_done), std::move(lent));
  return out;
}

}  // namespace encode_responses
