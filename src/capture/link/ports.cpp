/*
 * Carries the collector's calls over to delivery and the spill store. Records, wire responses and
 * leases are moved into objects delivery can own, and the receiver that comes back is turned into
 * a ticket whose verdict is settled later by a callback. Closing the queue does not wait for the
 * worker; waiting is a separate poll against a deadline.
 */
#include "capture/link/ports.h"

#include <thread>

#include "capture/link/record_adapter.h"

namespace capture::link {
namespace {

// No wire response becomes a null pointer rather than an empty adapter; RecordAdapter::absorb
// returns early on null.
std::unique_ptr<delivery::WireResponse> adapt(std::optional<response::WireResponse> wire) {
  if (!wire) return nullptr;
  return std::make_unique<WireAdapter>(std::move(*wire));
}


// Without a receiver the ticket is marked refused and no verdict is made, so `refused` has to be
// looked at before the verdict.
collector::DeliveryPort::Ticket ticket_of(std::optional<delivery::OneShot::Receiver> receiver) {
  collector::DeliveryPort::Ticket out;
  if (!receiver) {
    out.refused = true;
    return out;
  }
  out.verdict = std::make_shared<collector::Verdict>();
  // The callback holds its own share of the verdict, so the ticket may be dropped first. A true or
  // false answer is passed on; settling without one abandons the verdict.
  receiver->on_settled([verdict = out.verdict](std::optional<bool> answer) {
    if (answer) verdict->answer(*answer);
    else verdict->abandon();
  });
  return out;
}

}  // namespace

collector::DeliveryPort::Ticket DeliveryAdapter::checkpoint(record::Record record,
                                                             std::optional<response::WireResponse> wire,
                                                             collector::CheckpointLease lease, bool asynchronous,
                                                             bool until_durable) {
  auto held = std::make_shared<collector::CheckpointLease>(std::move(lease));
  return ticket_of(delivery_->checkpoint(std::make_unique<RecordAdapter>(std::move(record)), adapt(std::move(wire)),
                                         std::move(held), asynchronous,
                                         until_durable ? delivery::Keep::until_durable : delivery::Keep::window));
}

collector::DeliveryPort::Ticket DeliveryAdapter::submit(record::Record record,
                                                         std::optional<response::WireResponse> wire,
                                                         std::shared_ptr<collector::Admission> admission) {
  return ticket_of(delivery_->submit(std::make_unique<RecordAdapter>(std::move(record)), adapt(std::move(wire)),
                                     std::move(admission)));
}

collector::DeliveryPort::Counts DeliveryAdapter::counts() const {
  delivery::Counts c = delivery_->counts();
  Counts out;
  out.pending = c.pending;
  out.bytes = c.bytes;
  out.success = c.success;
  out.failure = c.failure;
  out.overload = c.overload;
  out.dropped = c.dropped;
  out.in_doubt = c.in_doubt;
  out.maintenance_failures = delivery_->maintenance_failures();
  return out;
}

void DeliveryAdapter::count_refused() { delivery_->count_refused(); }

void DeliveryAdapter::close_queue() { delivery_->close(); }

// The worker is checked before the clock, so a deadline already past still gets one check.
bool DeliveryAdapter::join_worker_until(collector::Clock::time_point deadline) {
  for (;;) {
    if (delivery_->join_if_finished() || delivery_->stuck_owing_nothing()) return true;
    if (collector::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::shared_ptr<spill::PendingPart> SpillAdapter::spill_messages(record::SharedValue context, std::uint64_t size) {
  return store_->write_in_background(size, spill::messages_writer(std::move(context)));
}

}  // namespace capture::link
