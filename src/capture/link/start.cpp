/*
 * Builds the collector and its delivery, which depend on each other: delivery needs its sink at
 * the start, while the sweep that sink runs comes from the collector, built later. A shared
 * SweepSlot closes the circle. The sink gets it empty, and start_collector fills it last.
 */
#include "capture/link/start.h"

#include "capture/delivery/delivery.h"
#include "capture/link/ports.h"

namespace capture::link {

void SweepSlot::set(std::function<void()> sweep) {
  std::lock_guard lock(mutex_);
  sweep_ = std::move(sweep);
}

void SweepSlot::run() const {
  std::function<void()> sweep;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so that a long sweep does not hold up set().
    sweep = sweep_;
  }
  // Empty until the collector exists; upkeep before that runs only the destination's part.
  if (sweep) sweep();
}

delivery::Preparation MaintainedSink::prepare(const delivery::CaptureRecord& record,
                                              std::uint64_t maximum_record_bytes) {
  return inner_->prepare(record, maximum_record_bytes);
}

std::vector<delivery::Outcome> MaintainedSink::deliver(const std::vector<delivery::Prepared*>& batch) {
  return inner_->deliver(batch);
}

bool MaintainedSink::maintain() {
  sweep_->run();
  // The result is the destination's alone; the sweep reports nothing.
  return inner_->maintain();
}

delivery::BatchBounds MaintainedSink::batch_bounds() const { return inner_->batch_bounds(); }

std::optional<std::uint64_t> MaintainedSink::relay_body_threshold() const {
  return inner_->relay_body_threshold();
}

std::uint64_t MaintainedSink::take_maintenance_failures() { return inner_->take_maintenance_failures(); }

common::Expected<std::shared_ptr<collector::Collector>, std::string> start_collector(
    collector::Configuration configuration, std::unique_ptr<delivery::Sink> sink, std::uint64_t reserve,
    std::shared_ptr<spill::SpillStore> store, std::shared_ptr<response::BodyPermits> body_permits) {
  auto sweep = std::make_shared<SweepSlot>();
  // A record is retried through an outage for as long as its entry may
  // stay pending.
  auto started = delivery::Delivery::start(configuration.delivery, reserve,
                                           std::make_unique<MaintainedSink>(std::move(sink), sweep),
                                           std::chrono::seconds(configuration.ttl_seconds));
  if (!started) return common::unexpected(started.error());
  collector::Collector::Parts parts;
  // Moved only now, since starting delivery still reads the delivery settings and ttl_seconds from
  // it.
  parts.configuration = std::move(configuration);
  parts.delivery = std::make_shared<DeliveryAdapter>(std::move(*started));
  if (store) parts.spill = std::make_shared<SpillAdapter>(std::move(store));
  parts.body_permits = std::move(body_permits);
  auto collector = std::make_shared<collector::Collector>(std::move(parts));
  sweep->set(collector->expiry_sweep());
  return collector;
}

}  // namespace capture::link
