// What the winner's observer adds to a pending record: reasoning text, Gemini
// thought parts, completed tool calls and injected logprobs, each within the
// record's output limit and the collector's byte budget. An append that does
// not fit drops the request's whole pending capture. Also the locked step of
// the reasoning checkpoint.

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "capture/budget/budget.h"
#include "capture/collector/collector.h"
#include "events/output_item.h"
#include "jsonio/compact_json.h"

namespace capture::collector {

namespace {

using budget::add;
using budget::sub;

// Room left free in a delivered record when append_logprobs works out its budget.
constexpr std::uint64_t kLogprobReserve = 16'384;

// Grows `text` so that it can hold `needed` bytes. The capacity at least
// doubles, so a stream of small appends copies each byte a bounded number
// of times, but it never passes `ceiling` (the most the entry may hold)
// unless `needed` does. Returns the bytes of storage added, which is what
// the entry is charged.
std::uint64_t grow(std::string& text, std::size_t needed, std::uint64_t ceiling, std::uint64_t old_capacity) {
  if (needed > text.capacity()) {
    const std::uint64_t doubled = budget::mul(2, text.capacity());
    // With capacity 1000, needed 1100 and ceiling 1500, doubling would give 2000, so 1500 is
    // reserved and the entry is charged 500.
    const std::uint64_t target = std::max<std::uint64_t>(needed, std::min(doubled, ceiling));
    // A fresh string gets exactly what it reserves; growing in place may
    // round up past the ceiling.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(target));
    grown.append(text);
    text.swap(grown);
  }
  // The capacity before the append is passed in because a new string already has inline room;
  // callers give 0 for it, so that room is charged as well.
  return sub(text.capacity(), old_capacity);
}

std::string replace_nul(const std::string& text, bool& replaced) {
  if (text.find('\0') == std::string::npos) return text;
  // Only ever set here, never cleared, so one flag can gather the result over many tokens.
  replaced = true;
  std::string out;
  // Each one-byte NUL becomes the three-byte U+FFFD, so the extra 2 covers exactly one
  // replacement; more of them make the string grow.
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\0') out.append("\xEF\xBF\xBD");
    else out.push_back(c);
  }
  return out;
}

::logprobs::TokenLogprob storable_token(const ::logprobs::TokenLogprob& token, bool& replaced) {
  ::logprobs::TokenLogprob out = token;
  out.token = replace_nul(token.token, replaced);
  for (auto& alternative : out.top_logprobs) alternative.token = replace_nul(alternative.token, replaced);
  return out;
}

}  // namespace

std::uint64_t Collector::headroom(const Entry& entry) const {
  // Saturates to 0 when the load has reached the maximum, which leaves callers a ceiling no higher
  // than the capacity they already have.
  return sub(configuration_.maximum_pending_bytes, byte_load(entry));
}

template <class Change>
void Collector::append_in_frame(std::string_view request_id, Change&& change) {
  // Declared before the lock and therefore destroyed after it, so whatever is handed to it is
  // freed without holding the mutex.
  Dropped dropped;
  std::lock_guard lock(pending_->mutex);
  expire_pending(*pending_, *counters_, dropped);
  std::optional<Entry> entry = take(request_id);
  if (!entry) return;
  // The change runs under the mutex, at most once, on an entry taken out of the pending set.
  // Returning true puts the entry back; returning false gives up the whole entry, not just the
  // append.
  if (change(*entry)) put_back(std::string(request_id), std::move(*entry));
  else drop(std::move(*entry), dropped);
}

void Collector::attach_observation(std::string_view request_id,
                                   std::shared_ptr<const ObservationSource> observation) {
  // Outlives the lock, so if this was the last reference to the replaced observer, its destructor
  // runs after the mutex is released.
  std::shared_ptr<const ObservationSource> previous;
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end()) return;
  previous = std::exchange(it->second.observer, std::move(observation));
}

bool Collector::wants_logprobs(std::string_view request_id) {
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end() || !configuration_.capture_logprobs) return false;
  Entry& entry = it->second;
  // The slot is charged once, when it is created. A repeated call finds it in place and adds
  // nothing, and a request that already has its slot still gets true when the budget is full.
  if (add(add(handed_bytes(), pending_->held_bytes), logprobs::kSlotBytes) <= configuration_.maximum_pending_bytes) {
    if (!entry.record.provider_logprobs) {
      entry.record.provider_logprobs.emplace();
      entry.held_bytes = add(entry.held_bytes, logprobs::kSlotBytes);
      // The entry stays in the map here, so the set's total is raised together with the entry's
      // own; the changes run by append_in_frame touch only the entry.
      pending_->held_bytes = add(pending_->held_bytes, logprobs::kSlotBytes);
    }
    return true;
  }
  return entry.record.provider_logprobs.has_value();
}

void Collector::mark_logprobs_injected(std::string_view request_id) {
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  // Has no effect unless wants_logprobs has created the slot, and append_logprobs ignores deltas
  // until this flag is set, so the calls must come in that order.
  if (it != pending_->entries.end() && it->second.record.provider_logprobs) {
    it->second.record.provider_logprobs->logprobs_injected = true;
  }
}

void Collector::reasoning(std::string_view request_id, std::string_view text) {
  if (text.empty()) return;
  const std::uint64_t limit = record_output_limit();
  append_in_frame(request_id, [&](Entry& entry) {
    std::optional<std::string>& slot = entry.record.provider_reasoning;
    std::uint64_t length = slot ? slot->size() : 0;
    if (add(length, text.size()) > limit) return false;
    // Tests the bare text length before any storage is allocated. The capacity gained may be
    // larger than the text, so over_budget checks again after the charge.
    if (add(byte_load(entry), text.size()) > configuration_.maximum_pending_bytes) return false;
    std::uint64_t old_capacity = slot ? slot->capacity() : 0;
    if (!slot) slot.emplace();
    // grow takes a ceiling on total capacity, not on the increase, hence the old capacity is
    // added. With limit 10000, old capacity 4000 and headroom 1000 the ceiling is 5000, although
    // doubling would ask for 8000.
    const std::uint64_t ceiling = std::min(limit, add(old_capacity, headroom(entry)));
    entry.held_bytes = add(entry.held_bytes, grow(*slot, slot->size() + text.size(), ceiling, old_capacity));
    if (over_budget(entry)) return false;
    slot->append(text);
    return true;
  });
}

void Collector::append_gemini_part(std::string_view request_id, record::SharedValue part) {
  if (!part) return;
  const std::uint64_t limit = record_output_limit();
  // Both sizes are measured before the lock is taken, so walking a large part does not hold up
  // other requests.
  const std::uint64_t heap = budget::heap_bytes(*part);
  const std::uint64_t json = budget::json_bytes(*part);
  append_in_frame(request_id, [&](Entry& entry) {
    // The output limit is tested against the running JSON length of the parts, which is kept apart
    // from the memory charge in held_bytes.
    if (add(entry.gemini_parts_bytes, json) > limit) return false;
    if (add(add(byte_load(entry), heap), 128) > configuration_.maximum_pending_bytes) return false;
    auto& parts = entry.record.gemini_thought_parts;
    std::uint64_t grown = 0;
    if (parts.size() == parts.capacity()) {
      // Doubling keeps a long thought stream linear; every slot is charged.
      const std::size_t before = parts.capacity();
      parts.reserve(before == 0 ? 4 : 2 * before);
      grown = parts.capacity() - before;
    }
    parts.push_back(std::move(part));
    entry.gemini_parts_bytes = add(entry.gemini_parts_bytes, json);
    // If the first part has a heap estimate of 500 and reserve(4) yields 4 slots, the charge is
    // 500 + 64 + 32 = 596. Later parts pay for slots only when the vector grows.
    entry.held_bytes = add(entry.held_bytes, add(add(heap, 64), budget::mul(8, grown)));
    return !over_budget(entry);
  });
}

void Collector::append_tool_call(std::string_view request_id, const events::CompletedToolCall& call) {
  boost::json::object item;
  item.reserve(8);
  item.emplace("call_id", call.id);
  item.emplace("name", call.name);
  item.emplace("raw_arguments", call.arguments);
  item.emplace("namespace", call.tool_namespace ? boost::json::value(*call.tool_namespace) : boost::json::value());
  item.emplace("caller", call.caller ? *call.caller : boost::json::value());
  item.emplace("custom", call.custom);
  item.emplace("provider_item_id", call.item_id ? boost::json::value(*call.item_id) : boost::json::value());
  item.emplace("provider_status",
               call.status ? boost::json::value(events::name(*call.status)) : boost::json::value());
  // Rendered before the lock, so only the splice into the stored array happens under the mutex.
  const std::string text = jsonio::compact_json(item);
  const std::uint64_t limit = record_output_limit();
  append_in_frame(request_id, [&](Entry& entry) {
    std::optional<std::string>& slot = entry.record.provider_tool_calls_json;
    bool fresh = !slot;
    // The stored text is moved out to be edited, so every failing path has to call restore first
    // or the entry would be left with a moved-from string. A fresh slot stays empty on failure.
    std::string current = fresh ? std::string("[]") : std::move(*slot);
    std::uint64_t old_capacity = fresh ? 0 : current.capacity();
    auto restore = [&] {
      if (!fresh) slot = std::move(current);
    };
    // The 1 allows for a comma, counted even for the first call, which needs none; the 3 below
    // also covers the brackets of a new array.
    if (add(add(current.size(), text.size()), 1) > limit ||
        add(add(byte_load(entry), text.size()), 3) > configuration_.maximum_pending_bytes) {
      restore();
      return false;
    }
    const std::uint64_t ceiling = std::min(add(limit, 1), add(old_capacity, headroom(entry)));
    std::uint64_t growth = grow(current, current.size() + text.size() + 1, ceiling, old_capacity);
    if (fresh) growth = std::max<std::uint64_t>(growth, 2);
    entry.held_bytes = add(entry.held_bytes, growth);
    if (over_budget(entry)) {
      restore();
      return false;
    }
    // Reopens the array by removing its ']'. From "[]" only "[" is left, size 1, so no comma is
    // added; from "[{...}]" the remaining text is longer and gets one.
    current.pop_back();
    if (current.size() > 1) current.push_back(',');
    current.append(text);
    current.push_back(']');
    slot = std::move(current);
    return true;
  });
}

void Collector::append_logprobs(std::string_view request_id, std::vector<logprobs::Delta> deltas, bool truncated) {
  if (deltas.empty() && !truncated) return;
  Dropped dropped;
  std::lock_guard lock(pending_->mutex);
  // Expiry runs before the lookup, so an entry that has just expired is not found and the deltas
  // are ignored.
  expire_pending(*pending_, *counters_, dropped);
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end()) return;
  Entry& entry = it->second;
  if (!entry.record.provider_logprobs || !entry.record.provider_logprobs->logprobs_injected) return;
  logprobs::Captured& slot = *entry.record.provider_logprobs;
  const Configuration& c = configuration_;
  // With a record maximum of 1000000, a request of 300000 and a response maximum of 400000, the
  // difference less 16384 is 283616, which is below 400000 and becomes the budget. The
  // subtractions stop at 0, so a large request leaves no room for logprobs.
  std::uint64_t budget_bytes =
      std::min(c.maximum_response_bytes,
               sub(sub(sub(c.delivery.maximum_record_bytes, entry.request_bytes), c.maximum_response_bytes),
                   kLogprobReserve));
  std::uint64_t accepted = 0;
  for (auto& delta : deltas) {
    // Truncation is final: once it is set no later delta is stored, so the kept tokens are an
    // unbroken beginning of the stream. Unlike the other appends, running out of room here keeps
    // the entry.
    if (slot.truncated) break;
    std::uint64_t estimate = delta.retained_bytes();
    if (add(add(slot.retained_bytes, accepted), estimate) > budget_bytes ||
        add(add(add(handed_bytes(), pending_->held_bytes), accepted), estimate) > c.maximum_pending_bytes) {
      slot.truncated = true;
      break;
    }
    if (delta.logprobs) {
      if (delta.logprobs->content) {
        for (const auto& token : *delta.logprobs->content) slot.content.push_back(storable_token(token, slot.nul_replaced));
      }
      if (delta.logprobs->refusal) {
        for (const auto& token : *delta.logprobs->refusal) slot.refusal.push_back(storable_token(token, slot.nul_replaced));
      }
    }
    accepted = add(accepted, estimate);
  }
  // The loop adds accepted to its checks itself, so the three totals are raised together, once,
  // after it ends.
  slot.retained_bytes = add(slot.retained_bytes, accepted);
  entry.held_bytes = add(entry.held_bytes, accepted);
  pending_->held_bytes = add(pending_->held_bytes, accepted);
  // Set after the loop, so that deltas arriving together with the truncation notice are still
  // stored.
  if (truncated) slot.truncated = true;
}

Collector::CheckpointOffer Collector::offer_checkpoint(std::string_view request_id) {
  CheckpointOffer offer;
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end()) return offer;
  Entry& entry = it->second;
  // From here each early return reports failure; only the end of the method changes it to offered.
  offer.outcome = CheckpointOffer::Outcome::failed;
  if (entry.checkpoint_offered) return offer;
  const record::Request& request = entry.record.request;
  // The request id counts twice because both the copied request and the lease hold it. Ids of 36,
  // 10, 10 and 10 bytes with a 20-byte model id give 2720 + 72 + 50 = 2842.
  std::uint64_t charge = 2720 + 2 * request.request_id.size() + request.scope.organization_id.size() +
                         request.scope.identity_id.size() + request.scope.application_id.size() +
                         (request.model_id ? request.model_id->size() : 0);
  // Tested before anything changes, so a refusal leaves the entry as it was and a later call may
  // try again.
  if (add(add(pending_->held_bytes, handed_bytes()), charge) > configuration_.maximum_pending_bytes) return offer;
  record::Record copy;
  copy.schema_version = 1;
  copy.request = request;
  copy.captured_at = entry.record.captured_at;
  copy.messages_part = entry.record.messages_part;
  copy.checkpointed = false;

  // Saved before held_bytes and the admission are raised, because the pending total below must
  // lose only the share it had until now.
  std::uint64_t uncharged = entry.uncharged();
  entry.held_bytes = add(entry.held_bytes, charge);
  // Moves the entry's bytes, new charge included, to handed_bytes. With 5000 held, all uncharged,
  // and a charge of 2842, handed_bytes gains 7842 and the pending total loses 5000, so the sum
  // rises by just the charge.
  entry.admission->raise_held(entry.held_bytes);
  entry.pinned = true;
  entry.checkpoint_offered = true;
  entry.record.checkpointed = true;
  pending_->held_bytes = sub(pending_->held_bytes, uncharged);

  offer.outcome = CheckpointOffer::Outcome::offered;
  offer.record = std::move(copy);
  // The lease shares the entry's admission, so the handed bytes stay counted until the last holder
  // lets go.
  offer.lease = CheckpointLease(std::string(request_id), std::chrono::seconds(configuration_.ttl_seconds),
                                entry.admission, pending_);
  return offer;
}

DeliveryPort::Ticket Collector::deliver_checkpoint(record::Record record, CheckpointLease lease) {
  // On this path the delivery port is not called, and the lease, taken by value, ends with this
  // call.
  if (!delivery_ || refuse_oversized(record)) return DeliveryPort::Ticket{true, nullptr};
  return delivery_->checkpoint(std::move(record), std::nullopt, std::move(lease),
                               configuration_.asynchronous_delivery, true);
}

void Collector::mark_unexposed(std::string_view request_id) {
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  if (it != pending_->entries.end()) it->second.unexposed = true;
}

}  // namespace capture::collector
