/*
 * Starts a reasoning checkpoint by offering it to the collector and delivering the resulting
 * record, and closes a request whose output was never exposed.
 */
#include "capture/reasoning/checkpoint.h"

namespace capture::reasoning {

void UnexposedCheckpoint::release() {
  // Disarmed before the collector is called, so a second release does nothing.
  if (!armed_ || !collector_) return;
  armed_ = false;
  collector_->mark_unexposed(request_id_);
  collector_->finish_output(request_id_, std::nullopt, std::nullopt, std::nullopt);
}

CheckpointStart start_checkpoint(collector::Collector& collector, std::string_view request_id) {
  using Outcome = collector::Collector::CheckpointOffer::Outcome;
  CheckpointStart start;
  collector::Collector::CheckpointOffer offer = collector.offer_checkpoint(request_id);
  if (offer.outcome == Outcome::not_captured) return start;
  // Assumed failed from here on; only a ticket that was not refused and carries a verdict changes
  // it to waiting.
  start.outcome = CheckpointStart::Outcome::failed;
  if (offer.outcome == Outcome::failed || !offer.record) return start;
  collector::DeliveryPort::Ticket ticket =
      collector.deliver_checkpoint(std::move(*offer.record), std::move(offer.lease));
  if (ticket.refused || !ticket.verdict) return start;
  start.outcome = CheckpointStart::Outcome::waiting;
  start.verdict = std::move(ticket.verdict);
  return start;
}

}  // namespace capture::reasoning
