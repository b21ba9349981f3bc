// Finishing a pending entry with what the client was sent, the single
// hand-over to delivery, and closing against a deadline.

#include <thread>

#include "capture/budget/budget.h"
#include "capture/collector/collector.h"
#include "capture/delivery/answer.h"
#include "capture/logprobs/align.h"

namespace capture::collector {

namespace {

using budget::add;
using budget::sub;

}  // namespace

Handover Collector::finish_output(std::string_view request_id, std::optional<record::Response> response,
                              std::optional<response::WireResponse> wire, std::optional<std::string> deployment_id) {
  std::uint64_t response_size = response ? response->json_bytes() : 0;
  std::uint64_t response_heap = response ? response->heap_bytes() : 0;
  std::uint64_t wire_bytes = wire ? wire->charge_bytes() : 0;
  std::uint64_t deployment_bytes = deployment_id ? deployment_id->size() : 0;

  Dropped dropped;
  std::optional<Entry> emit;
  {
    std::lock_guard lock(pending_->mutex);
    expire_pending(*pending_, *counters_, dropped);
    std::optional<Entry> entry = take(request_id);
    if (!entry) return Handover::now(false);
    if (response_size > configuration_.maximum_response_bytes) {
      drop(std::move(*entry), dropped);
      return Handover::now(false);
    }
    record::Record& record = entry->record;
    bool has_output = response.has_value() || wire.has_value();
    record.response = std::move(response);
    entry->wire = std::move(wire);
    record.deployment_id = std::move(deployment_id);
    if (!has_output) {
      record.provider_reasoning.reset();
      record.provider_tool_calls_json.reset();
      record.gemini_thought_parts.clear();
    }
    entry->held_bytes = sub(entry->held_bytes, logprobs::align_with_response(record, entry->wire.has_value()));
    if (entry->observer && has_output) record.metrics = metrics::from_observed(entry->observer->snapshot());
    else record.metrics.reset();
    entry->held_bytes = add(add(add(entry->held_bytes, response_heap), wire_bytes), deployment_bytes);
    entry->output_finished = true;
    if (!entry->ready_to_emit()) {
      if (over_budget(*entry)) {
        drop(std::move(*entry), dropped);
        return Handover::now(false);
      }
      put_back(std::string(request_id), std::move(*entry));
      return Handover::now(true);
    }
    entry->admission->raise_held(entry->held_bytes);
    emit = std::move(entry);
  }
  return emit_entry(std::move(*emit));
}

bool Collector::refuse_oversized(const record::Record& record) const {
  // A checkpointed record may be written in update form, without its
  // request's context.
  if (spill_ || record.checkpointed) return false;
  // What the record writes at least: its request and response members.
  const std::uint64_t least = add(record.request.json_bytes(), record.response ? record.response->json_bytes() : 0);
  if (least <= configuration_.delivery.maximum_record_bytes) return false;
  delivery_->count_refused();
  delivery::report_dropped("queue", "record_too_large", 0);
  return true;
}

Handover Collector::emit_entry(Entry entry) {
  if (entry.wire) entry.wire->relay = std::move(entry.relay);
  entry.relay.reset();
  if (!delivery_) return Handover::now(false);
  if (refuse_oversized(entry.record)) {
    // Given up by a bound of capture's own: withdrawn from the answer.
    if (entry.withdrawn) entry.withdrawn->store(true, std::memory_order_release);
    return Handover::now(false);
  }
  entry.record.withdrawn = entry.withdrawn;
  if (configuration_.asynchronous_delivery || entry.pinned || entry.unexposed) {
    CheckpointLease lease(entry.record.request.request_id, std::chrono::seconds(configuration_.ttl_seconds),
                          entry.admission, pending_);
    DeliveryPort::Ticket ticket =
        delivery_->checkpoint(std::move(entry.record), std::move(entry.wire), std::move(lease), true, false);
    return Handover::now(!ticket.refused);
  }
  // No deadline here: delivery answers every submitted record, at the
  // latest when its window ends, even while a destination call is stuck.
  DeliveryPort::Ticket ticket = delivery_->submit(std::move(entry.record), std::move(entry.wire), entry.admission);
  if (ticket.refused || !ticket.verdict) return Handover::now(false);
  return Handover::later(std::move(ticket.verdict));
}

Collector::Counts Collector::counts() const {
  Counts out;
  if (delivery_) {
    DeliveryPort::Counts d = delivery_->counts();
    out = Counts{d.pending, d.bytes, d.success, d.failure, d.overload, 0};
  }
  {
    // A begun request whose record is not complete yet (unsettled, or its
    // answer still running) is waited for at a stop as a queued one is.
    std::lock_guard lock(pending_->mutex);
    out.pending += pending_->entries.size();
    out.bytes += pending_->held_bytes;
  }
  out.skip = skipped();
  return out;
}

std::function<void()> Collector::expiry_sweep() const {
  return [pending = std::weak_ptr<Pending>(pending_), counters = std::weak_ptr<Counters>(counters_)] {
    std::shared_ptr<Pending> p = pending.lock();
    std::shared_ptr<Counters> c = counters.lock();
    if (p && c) sweep_expired(*p, *c);
  };
}

bool Collector::delivered_all_until(Clock::time_point deadline) {
  if (!delivery_) return true;
  DeliveryPort::Counts c = delivery_->counts();
  if (c.in_doubt != 0) {
    while (c.in_doubt != 0 && pending_->now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c = delivery_->counts();
    }
    if (c.in_doubt != 0) return false;
    // The call that held them returned: the worker ends once it let go.
    if (!delivery_->join_worker_until(deadline)) return false;
    c = delivery_->counts();
  }
  return c.dropped == 0;
}

std::uint64_t Collector::maintenance_failures() const {
  return delivery_ ? delivery_->counts().maintenance_failures : 0;
}

bool Collector::close_until(Clock::time_point deadline) {
  {
    std::lock_guard lock(pending_->mutex);
    pending_->closed = true;
  }
  // An entry nobody will finish would otherwise hold the drain until the
  // deadline; it leaves at its time to live like anywhere else.
  while (admitted() != 0) {
    sweep_expired(*pending_, *counters_);
    if (admitted() == 0 || pending_->now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (admitted() != 0) return false;
  if (!delivery_) return true;
  delivery_->close_queue();
  return delivery_->join_worker_until(deadline);
}

}  // namespace capture::collector
