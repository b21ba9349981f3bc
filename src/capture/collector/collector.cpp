/*
 * Admits captured requests as pending entries, lets later calls change them, and sends completed
 * ones on through emit_entry. Updates that alter an entry's charge follow one pattern under the
 * mutex: take it out, change it, then put it back, drop it or move it out for emission. The map,
 * its running byte total and the atomic counters are the shared state, and the total has to move
 * together with the entries. An entry starts with begin; settle and finish_relay may then come in
 * either order. finish_relay succeeds only after claim_relay, and a model is accepted only before
 * claim_response_tap.
 */
#include "capture/collector/collector.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "capture/budget/budget.h"
#include "capture/collector/bound_request.h"
#include "capture/delivery/answer.h"
#include "capture/record/reader.h"
#include "capture/relay/relay.h"
#include "capture/response/storable.h"
#include "capture/split/context.h"
#include "diag/diag.h"
#include "text/unicode.h"

namespace capture::collector {

namespace {

using budget::add;
using budget::sub;

// A flat charge on top of the counted bytes, so that small requests also use up the budget: one
// without a context and with a 10-byte id reserves 522 bytes.
constexpr std::uint64_t kEntryOverhead = 512;

// A collector serves one `serve`, which closes it as it stops: a host that
// hands it to another still calls `begin`, and is told why nothing is
// captured.
void report_closed_begin() {
  boost::json::object line;
  line["event"] = "capture_begin_refused";
  line["reason"] = "collector_closed";
  diag::emit(line);
}

// Tests only that the key is there, whatever its value; a context that is not an object gives
// false.
bool has_messages(const boost::json::value& context) {
  const auto* o = context.if_object();
  const auto* request = o ? o->if_contains("request") : nullptr;
  return request && request->is_object() && request->get_object().contains("messages");
}

}  // namespace

// The counters and the pending set are separate shared objects, because admissions hold the former
// and the expiry sweep refers weakly to the latter.
Collector::Collector(Parts parts)
    : configuration_(std::move(parts.configuration)),
      delivery_(std::move(parts.delivery)),
      spill_(std::move(parts.spill)),
      counters_(std::make_shared<Counters>()),
      pending_(std::make_shared<Pending>(parts.now ? std::move(parts.now) : Now([] { return Clock::now(); }))),
      body_budget_(std::make_shared<response::BodyBudget>()) {
  body_budget_->permits = std::move(parts.body_permits);
}

// With a spill store a response body can go to a file, so one record may use the whole pending
// budget instead of the response limit.
std::uint64_t Collector::record_output_limit() const {
  return spill_ ? configuration_.maximum_pending_bytes : configuration_.maximum_response_bytes;
}

// Meant for an entry that take has removed: its bytes have left the pending total, so they are
// added back here. For one still in the map they would count twice.
std::uint64_t Collector::byte_load(const Entry& entry) const {
  return add(add(pending_->held_bytes, handed_bytes()), entry.uncharged());
}

bool Collector::over_budget(const Entry& entry) const {
  // A load exactly at the maximum still fits.
  return byte_load(entry) > configuration_.maximum_pending_bytes;
}

// Call with the mutex held, and keep it until the entry is put back or given up. With a total of
// 900 and an entry of 200, take leaves 700; if the entry grows by 50, put_back brings the total to
// 950.
std::optional<Entry> Collector::take(std::string_view request_id) {
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  pending_->entries.erase(it);
  pending_->held_bytes = sub(pending_->held_bytes, entry.uncharged());
  return entry;
}

void Collector::put_back(std::string request_id, Entry entry) {
  // The charge is read before the entry is moved into the map on the next line.
  pending_->held_bytes = add(pending_->held_bytes, entry.uncharged());
  pending_->entries.emplace(std::move(request_id), std::move(entry));
}

// The entry is handed to the caller's list instead of being destroyed here, since the mutex is
// held at this point.
void Collector::drop(Entry entry, Dropped& dropped) {
  counters_->skipped.fetch_add(1, std::memory_order_acq_rel);
  dropped.push_back(std::move(entry));
}

bool Collector::drop_unserved(std::string_view request_id) {
  {
    // Declared before the lock and so destroyed after it: the entries collected here are freed
    // once the mutex is released. The other methods keep the same order.
    Dropped dropped;
    std::lock_guard lock(pending_->mutex);
    expire_pending(*pending_, *counters_, dropped);
    std::optional<Entry> entry = take(request_id);
    if (!entry) return false;
    drop(std::move(*entry), dropped);
  }
  // Reported after the block, when the mutex is free again.
  delivery::report_dropped("pending", "unserved", 0);
  return true;
}

bool Collector::begin(record::Request request) {
  auto refuse = [this] {
    counters_->skipped.fetch_add(1, std::memory_order_acq_rel);
    return false;
  };
  // The cheap refusals come before any pass over the context: a stopped
  // collector, the pending records' count, a request already pending and
  // the pending bytes, judged on what `begin` was handed, which it holds
  // while it reads it. The bytes and the record's place are reserved, so
  // that begins at once are refused here too; once read, the entry's own
  // charge takes the reservation's place.
  const std::uint64_t handed =
      add(add(request.context ? budget::heap_bytes(*request.context) : 0, request.request_id.size()), kEntryOverhead);
  std::shared_ptr<Admission> admission;
  {
    Dropped dropped;
    std::unique_lock lock(pending_->mutex);
    expire_pending(*pending_, *counters_, dropped);
    if (pending_->closed) {
      lock.unlock();
      report_closed_begin();
      return refuse();
    }
    // The first duplicate check sees only entries already inserted. Two calls with the same id can
    // both pass it while neither has finished, so the check is repeated before the insertion.
    if (admitted() >= configuration_.maximum_pending_records ||
        add(add(pending_->held_bytes, handed_bytes()), handed) > configuration_.maximum_pending_bytes ||
        pending_->entries.contains(request.request_id)) {
      return refuse();
    }
    pending_->held_bytes = add(pending_->held_bytes, handed);
    // A refusal further down lets go of this pointer as it returns, while an accepted entry takes
    // it over.
    admission = std::make_shared<Admission>(counters_);
  }
  // Takes the mutex itself, so it may be called only while the mutex is free, and only before the
  // reservation is subtracted at the second lock.
  auto release_reservation = [&] {
    std::lock_guard lock(pending_->mutex);
    pending_->held_bytes = sub(pending_->held_bytes, handed);
  };
  // What the host keeps of the client's request is stored by the relayed
  // body's rules, before it is measured, bounded or spilled.
  if (request.context) {
    relay::Secrets removed;
    if (auto stored = relay::storable_context(*request.context, removed)) {
      request.context = std::make_shared<const boost::json::value>(std::move(*stored));
    }
    if (!removed.empty()) request.secrets = std::make_shared<const relay::Secrets>(std::move(removed));
  }
  std::uint64_t size = request.json_bytes();
  if (configuration_.truncate_request) {
    Bounded bounded = bound_request(request, configuration_.maximum_request_bytes);
    if (!bounded.consistent) {
      release_reservation();
      return refuse();
    }
    // Without truncation the size stays as measured, and an oversized request is refused by the
    // check before the insertion.
    size = bounded.size;
  }

  std::shared_ptr<spill::PendingPart> messages_part;
  // Messages are spilled once the request passes half of the record limit: with a limit of
  // 20000000, from 10000001 bytes on. The size is not lowered afterwards, so the request limit
  // still applies to the request with its messages.
  if (spill_ && request.context && size > configuration_.delivery.maximum_record_bytes / 2 &&
      request.context->is_object() && has_messages(*request.context)) {
    messages_part = spill_->spill_messages(request.context, size);
    if (messages_part) {
      request.context = std::make_shared<const boost::json::value>(
          split::context_without_messages(*request.context));
    }
  }

  record::Record record;
  record.schema_version = 1;
  record.request = std::move(request);
  record.captured_at = metrics::unix_seconds(std::chrono::system_clock::now());
  record.messages_part = std::move(messages_part);
  record.checkpointed = false;

  if (!record.valid() || size > configuration_.maximum_request_bytes) {
    release_reservation();
    return refuse();
  }
  // Charged on the record as it is now, after cutting and spilling, which can differ much from the
  // reservation made on the context as handed in.
  std::uint64_t charge = add(add(record.heap_bytes(), record.request.request_id.size()), kEntryOverhead);

  Dropped dropped;
  std::unique_lock lock(pending_->mutex);
  // The reservation goes first, so that this request is not counted twice in the budget check.
  // From here on a refusal must not call release_reservation, which would subtract it again and
  // lock a mutex already held.
  pending_->held_bytes = sub(pending_->held_bytes, handed);
  expire_pending(*pending_, *counters_, dropped);
  // The collector may have closed while the context was being processed without the mutex, so the
  // earlier answer no longer counts.
  if (pending_->closed) {
    lock.unlock();
    report_closed_begin();
    return refuse();
  }
  if (add(add(pending_->held_bytes, handed_bytes()), charge) > configuration_.maximum_pending_bytes ||
      pending_->entries.contains(record.request.request_id)) {
    return refuse();
  }
  pending_->held_bytes = add(pending_->held_bytes, charge);
  Entry entry;
  entry.admission = std::move(admission);
  entry.expires_at = pending_->now() + std::chrono::seconds(configuration_.ttl_seconds);
  entry.withdrawn = std::make_shared<std::atomic<bool>>(false);
  entry.request_bytes = size;
  entry.held_bytes = charge;
  entry.relay_expected = configuration_.relay_metadata;
  entry.settled = !configuration_.settlement_required;
  // Copied before the record is moved into the entry, which would leave the id unusable as the
  // key.
  std::string key = record.request.request_id;
  entry.record = std::move(record);
  pending_->entries.emplace(std::move(key), std::move(entry));
  return true;
}

bool Collector::begin_text(std::string_view text) {
  auto refuse = [this] {
    counters_->skipped.fetch_add(1, std::memory_order_acq_rel);
    return false;
  };
  // With truncation on, an oversized text is let through, because begin can still cut it down.
  if (!configuration_.truncate_request && text.size() > configuration_.maximum_request_bytes) return refuse();
  jsonio::Result<record::Request> read = record::read_request(text);
  if (!read) return refuse();
  record::Request request = std::move(read).value();
  const boost::json::value& context = *request.context;
  const boost::json::object* object = context.if_object();
  const boost::json::value* source = object ? object->if_contains("source_json") : nullptr;
  // An explicit null counts as no source.
  bool has_source = source != nullptr && !source->is_null();
  if (!has_source && response::contains_wide_number(context)) {
    jsonio::Result<std::string_view> raw = record::read_context_source(text);
    // The raw text is stored as a member of the context, so a context that is not an object has no
    // place for it and is refused.
    if (!raw || object == nullptr) return refuse();
    boost::json::value with_source = context;
    with_source.get_object().insert_or_assign("source_json", boost::json::string(*raw));
    request.context = std::make_shared<const boost::json::value>(std::move(with_source));
  }
  // begin counts its own refusals; passing its false through refuse would count the request twice.
  return begin(std::move(request));
}

void Collector::select_model(std::string_view request_id, std::string_view model_id) {
  // An overlong or blank model id is ignored and the entry stays as it was.
  if (model_id.size() > 512) return;
  if (text::trim_white_space(model_id).empty()) return;
  Dropped dropped;
  std::lock_guard lock(pending_->mutex);
  expire_pending(*pending_, *counters_, dropped);
  std::optional<Entry> entry = take(request_id);
  if (!entry) return;
  // The first model wins, and once the response is tapped none is accepted.
  if (!entry->record.request.model_id && !entry->response_tapped) {
    // An absent model was measured as a 4-byte null, which the string now replaces: a request of
    // 1000 bytes with a model taking 9 bytes in JSON becomes 1005.
    entry->request_bytes = sub(add(entry->request_bytes, budget::json_string_bytes(model_id)), 4);
    entry->record.request.model_id = std::string(model_id);
    entry->held_bytes = add(entry->held_bytes, model_id.size());
  }
  // The longer id can push the entry over either bound, and then the whole capture is dropped, not
  // just the model.
  if (over_budget(*entry) || entry->request_bytes > configuration_.maximum_request_bytes) {
    drop(std::move(*entry), dropped);
    return;
  }
  put_back(std::string(request_id), std::move(*entry));
}

bool Collector::claim_relay(std::string_view request_id) {
  if (!configuration_.relay_metadata) return false;
  std::lock_guard lock(pending_->mutex);
  // Changed in place without take and put_back, since a flag does not alter the entry's charge.
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end() || it->second.relay_claimed) return false;
  it->second.relay_claimed = true;
  return true;
}

Handover Collector::settle(std::string_view request_id, bool keep_prompt, bool keep_response) {
  Dropped dropped;
  // Filled under the mutex and emitted after the block, because emit_entry must not run while the
  // mutex is held.
  std::optional<Entry> emit;
  {
    std::lock_guard lock(pending_->mutex);
    expire_pending(*pending_, *counters_, dropped);
    std::optional<Entry> entry = take(request_id);
    if (!entry) return Handover::now(false);
    // Without the prompt nothing is kept, whatever keep_response says. The entry goes straight to
    // the list, not through drop, so a withdrawal is not counted as skipped.
    if (!keep_prompt) {
      entry->withdrawn->store(true, std::memory_order_release);
      dropped.push_back(std::move(*entry));
      return Handover::now(true);
    }
    if (!keep_response) {
      // This is the flag claim_response_tap gave out, so its holder can still see the withdrawal
      // after the entry has left the map.
      entry->withdrawn->store(true, std::memory_order_release);
      record::Record& record = entry->record;
      record.response.reset();
      entry->wire.reset();
      record.provider_reasoning.reset();
      record.provider_tool_calls_json.reset();
      record.metrics.reset();
      record.gemini_thought_parts.clear();
      if (record.provider_logprobs) {
        // The logprob buffer's charge is worked out from the buffer, so it is given back before
        // the buffer is reset.
        entry->held_bytes = sub(entry->held_bytes, add(record.provider_logprobs->retained_bytes, logprobs::kSlotBytes));
        record.provider_logprobs.reset();
      }
      entry->admission->raise_held(entry->held_bytes);
      emit = std::move(entry);
    } else {
      entry->settled = true;
      if (entry->ready_to_emit()) {
        entry->admission->raise_held(entry->held_bytes);
        emit = std::move(entry);
      } else {
        // Settled but not complete: the entry waits in the map for a later call to finish it.
        put_back(std::string(request_id), std::move(*entry));
        return Handover::now(true);
      }
    }
  }
  return emit_entry(std::move(*emit));
}

Handover Collector::finish_relay(std::string_view request_id, std::string_view metadata_json, std::string body) {
  constexpr std::size_t kMaxMetadata = 65'536;
  constexpr std::size_t kMaxBody = 4'194'304;
  // Oversized or unreadable input is refused before the entry is touched, so its claim stays open
  // for another call.
  if (metadata_json.size() > kMaxMetadata || body.size() > kMaxBody) return Handover::now(false);
  jsonio::Result<relay::Metadata> metadata = relay::read_metadata(metadata_json);
  if (!metadata) return Handover::now(false);
  relay::Relay relay{std::move(metadata).value(), std::move(body)};

  Dropped dropped;
  std::optional<Entry> emit;
  {
    std::lock_guard lock(pending_->mutex);
    std::optional<Entry> entry = take(request_id);
    if (!entry) return Handover::now(false);
    // An unclaimed entry, or one that already has its relay, goes back unchanged; take has removed
    // it, so returning without put_back would lose it.
    if (!entry->relay_claimed || entry->relay) {
      put_back(std::string(request_id), std::move(*entry));
      return Handover::now(false);
    }
    // When the body does not fit, it is given up first so that the capture itself may survive.
    if (add(byte_load(*entry), relay.charge()) > configuration_.maximum_pending_bytes) {
      relay.drop_body_for_memory();
    }
    // The charge is asked for again because the body may just have been dropped, and before the
    // relay is moved away.
    entry->held_bytes = add(entry->held_bytes, relay.charge());
    entry->relay = std::move(relay);
    // A complete entry leaves the pending set at once, so the budget is tested only for one that
    // would stay.
    if (entry->settled && entry->output_finished) {
      entry->admission->raise_held(entry->held_bytes);
      emit = std::move(entry);
    } else if (over_budget(*entry)) {
      drop(std::move(*entry), dropped);
      return Handover::now(false);
    } else {
      put_back(std::string(request_id), std::move(*entry));
      return Handover::now(true);
    }
  }
  return emit_entry(std::move(*emit));
}

void Collector::clear_relay_expected(std::string_view request_id) {
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(std::string(request_id));
  if (it != pending_->entries.end()) it->second.relay_expected = false;
}

std::shared_ptr<std::atomic<bool>> Collector::claim_response_tap(std::string_view request_id) {
  Dropped dropped;
  std::lock_guard lock(pending_->mutex);
  expire_pending(*pending_, *counters_, dropped);
  auto it = pending_->entries.find(std::string(request_id));
  if (it == pending_->entries.end() || it->second.response_tapped) return nullptr;
  // From now on a second tap gets null and select_model no longer sets the model.
  it->second.response_tapped = true;
  return it->second.withdrawn;
}

bool Collector::pending(std::string_view request_id) {
  // Does not sweep, so an entry past its expiry still counts until another call removes it.
  std::lock_guard lock(pending_->mutex);
  return pending_->entries.contains(std::string(request_id));
}

std::optional<std::string> session_id(const std::vector<std::string_view>& values) {
  if (values.size() != 1) return std::nullopt;
  std::string_view v = values.front();
  if (v.empty() || v.size() > 512) return std::nullopt;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    // Only 33 to 126 pass: a space is 32 and the byte 0xC3 is 195, so either one rejects the whole
    // id.
    if (b < 33 || b > 126) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace capture::collector
