// Reasoning items of the Responses encoder: provider summaries, thinking
// text, encrypted content, displayed reasoning and the one routed reasoning
// item gathered from a reasoning route's content.

#include <string>
#include <utility>

#include "encode/public_id.h"
#include "encode_responses/refuse.h"
#include "encode_responses/sse_encoder.h"

namespace encode_responses {

namespace {

using state::ReasoningState;

boost::json::object summary_payload(const ReasoningState& r, std::uint32_t summary_index) {
  boost::json::object p;
  p["item_id"] = r.item_id;
  p["output_index"] = r.output_index;
  p["summary_index"] = summary_index;
  return p;
}

boost::json::object item_payload(std::uint64_t output_index, boost::json::object item) {
  boost::json::object p;
  p["output_index"] = output_index;
  p["item"] = std::move(item);
  return p;
}

}  // namespace

// Works like ensure_message: the output index is the position of the slot appended below. The key
// may be a provider output index, a thinking index or a displayed reasoning key, and the same key
// must keep the same item ID.
Checked ResponsesSseEncoder::ensure_reasoning(std::uint32_t key, std::string_view item_id, Frames& out) {
  if (auto it = reasoning_.find(key); it != reasoning_.end()) {
    if (it->second.item_id != item_id) return refuse("Responses reasoning item changed provider identity.");
    return common::Ok{};
  }
  ReasoningState item;
  item.item_id = item_id;
  item.output_index = output_slots_.size();
  // The item is rendered before the move into the map empties it, and without encrypted content,
  // as none has arrived yet.
  frame(out, "response.output_item.added", item_payload(item.output_index, item.item(false, Status::in_progress, false)));
  reasoning_.emplace(key, std::move(item));
  output_slots_.push_back({state::SlotKind::reasoning, key});
  return common::Ok{};
}

// Shared by provider summaries, thinking text and displayed reasoning; the last two pass summary
// index 0 and an ID made by the gateway.
FramesResult ResponsesSseEncoder::reasoning_summary_delta(std::uint32_t key, std::uint32_t summary_index,
                                                          std::string_view item_id, std::string_view delta) {
  Frames out;
  if (auto ok = ensure_reasoning(key, item_id, out); !ok) return common::unexpected(std::move(ok).error());
  ReasoningState& r = reasoning_.find(key)->second;
  // No completion check: late summary text of a closed item is still shown.
  auto [part, is_new] = r.summary.try_emplace(summary_index);
  keep_text(part->second, delta);
  // A new part is announced with empty text and the first delta follows in its own frame, so a
  // client that joins deltas does not get the opening text twice.
  if (is_new) {
    boost::json::object p = summary_payload(r, summary_index);
    p["part"] = state::summary_part("");
    frame(out, "response.reasoning_summary_part.added", std::move(p));
  }
  // A summary delta never follows a closing frame: no frame is held here.
  out.push_back(summary_delta_frame(r, summary_index, delta));
  return out;
}

FramesResult ResponsesSseEncoder::encrypted_reasoning(const events::Event::EncryptedReasoning& e) {
  Frames out;
  if (auto ok = ensure_reasoning(e.output_index, e.item_id, out); !ok) {
    return common::unexpected(std::move(ok).error());
  }
  ReasoningState& r = reasoning_.find(e.output_index)->second;
  if (r.done) return refuse("Responses encrypted reasoning arrived after item completion.");
  // Stored, not streamed: the content appears when the item closes, provided the envelope asks for
  // it. A later event replaces the earlier content. The returned frames hold at most the item's
  // announcement.
  r.encrypted_content = e.encrypted_content;
  return out;
}

std::uint32_t ResponsesSseEncoder::displayed_reasoning_key() const {
  // Displayed items have no provider index, so their keys count down from this constant. If the
  // first item uses key F and a tool call opens after it, the next displayed text uses F - 1.
  // kept_text calls this too, so the method must leave the state unchanged; displayed_reasoning
  // records the choice.
  if (!displayed_reasoning_index_) return kFirstDisplayedReasoningIndex;
  const std::uint32_t k = *displayed_reasoning_index_;
  // Consecutive displayed text stays one item; once another item opened
  // after it, the text opens a new one.
  const bool latest = !output_slots_.empty() && output_slots_.back().kind == state::SlotKind::reasoning &&
                      output_slots_.back().key == k;
  return latest ? k : k - 1;
}

FramesResult ResponsesSseEncoder::displayed_reasoning(std::string_view text) {
  if (text.empty() || !envelope_.reasoning_displayed) return Frames{};
  const std::uint32_t index = displayed_reasoning_key();
  displayed_reasoning_index_ = index;
  // Derived from the response ID and the key, so each further chunk of the same item yields the
  // same ID and passes the identity check in ensure_reasoning.
  const std::string id = encode::stable_public_id("item", response_id_ + ":reasoning:" + std::to_string(index));
  return reasoning_summary_delta(index, 0, id, text);
}

FramesResult ResponsesSseEncoder::route_reasoning(std::string_view route, std::string_view text) {
  // The first event fixes the route; reasoning from a second route is refused instead of being
  // mixed into the one item.
  if (!routed_reasoning_route_) {
    routed_reasoning_route_ = std::string(route);
  } else if (*routed_reasoning_route_ != route) {
    return refuse("Responses Fireworks reasoning changed provider route.");
  }
  Frames out;
  // The item opens even when the text is empty or may not be shown. finish() relies on its
  // presence to decide whether a carrier is needed.
  if (!routed_reasoning_) {
    ReasoningState item;
    item.item_id = encode::stable_public_id("rs", response_id_ + ":fireworks");
    item.output_index = output_slots_.size();
    item.status = Status::in_progress;
    frame(out, "response.output_item.added", item_payload(item.output_index, item.item(false, Status::in_progress, false)));
    routed_reasoning_ = std::move(item);
    // There is at most one routed item and it lives outside the reasoning map, so the slot's key 0
    // is not used for a lookup.
    output_slots_.push_back({state::SlotKind::routed_reasoning, 0});
  }
  // Otherwise the content is sealed into the carrier and never shown.
  if (!text.empty() && (envelope_.reasoning_output_exposed || envelope_.reasoning_displayed)) {
    ReasoningState& r = *routed_reasoning_;
    // All routed text gathers in a single summary part, index 0, which is announced on the first
    // chunk.
    auto [part, is_new] = r.summary.try_emplace(0);
    keep_text(part->second, text);
    if (is_new) {
      boost::json::object p = summary_payload(r, 0);
      p["part"] = state::summary_part("");
      frame(out, "response.reasoning_summary_part.added", std::move(p));
    }
    out.push_back(summary_delta_frame(r, 0, text));
  }
  return out;
}

void ResponsesSseEncoder::close_summary_parts(const ReasoningState& r, Frames& out) {
  // The map yields parts in ascending index order. Each part gets its text frame and then its part
  // frame, both lending the stored text, so the summary must not change until those frames are
  // written.
  for (const auto& [index, text] : r.summary) {
    boost::json::object done = summary_payload(r, index);
    done["text"] = nullptr;
    jsonio::Lent done_lent;
    done_lent.text(done.if_contains("text"), text);
    close_frame(out, "response.reasoning_summary_text.done", std::move(done), std::move(done_lent));
    jsonio::Lent part_lent;
    boost::json::object part = summary_payload(r, index);
    part["part"] = state::summary_part(text, &part_lent);
    close_frame(out, "response.reasoning_summary_part.done", std::move(part), std::move(part_lent));
  }
}

Frames ResponsesSseEncoder::close_reasoning(std::uint32_t key, Status close_status) {
  auto found = reasoning_.find(key);
  // Unknown or finished items yield no frames, which lets finish() call this for items the
  // provider has already completed.
  if (found == reasoning_.end() || found->second.done) return {};
  ReasoningState& r = found->second;
  r.done = true;
  // A final status already on record is kept, as in close_message.
  if (!r.status || *r.status == Status::in_progress) r.status = close_status;
  Frames out;
  close_summary_parts(r, out);
  jsonio::Lent lent;
  boost::json::object item = r.item(true, close_status, envelope_.include_encrypted_reasoning, &lent);
  close_frame(out, "response.output_item.done", item_payload(r.output_index, std::move(item)), std::move(lent));
  return out;
}

Frames ResponsesSseEncoder::close_routed_reasoning(Status close_status) {
  if (!routed_reasoning_ || routed_reasoning_->done) return {};
  ReasoningState& r = *routed_reasoning_;
  r.done = true;
  // The status was set to in progress when the item opened, so the closing status simply replaces
  // it.
  r.status = close_status;
  jsonio::Lent lent;
  // Built ahead of the summary frames but sent after them. By now finish() has stored the carrier
  // as encrypted content if the envelope asks for it.
  boost::json::object item = r.item(true, close_status, envelope_.include_encrypted_reasoning, &lent);
  Frames out;
  close_summary_parts(r, out);
  close_frame(out, "response.output_item.done", item_payload(r.output_index, std::move(item)), std::move(lent));
  return out;
}

}  // namespace encode_responses
