/*
 * Declares the two adapters through which the collector reaches delivery and the spill store by
 * its own interfaces. Each only forwards, and its single pointer is its whole state: the delivery
 * is owned outright, the store is shared.
 */
#pragma once
// The collector's narrow seams over capture delivery and the spill store.

#include <memory>

#include "capture/collector/delivery_port.h"
#include "capture/collector/seams.h"
#include "capture/delivery/delivery.h"
#include "capture/spill/store.h"

namespace capture::link {

class DeliveryAdapter : public collector::DeliveryPort {
 public:
  explicit DeliveryAdapter(std::unique_ptr<delivery::Delivery> delivery) : delivery_(std::move(delivery)) {}

  Ticket checkpoint(record::Record record, std::optional<response::WireResponse> wire,
                    collector::CheckpointLease lease, bool asynchronous, bool until_durable) override;
  Ticket submit(record::Record record, std::optional<response::WireResponse> wire,
                std::shared_ptr<collector::Admission> admission) override;
  Counts counts() const override;
  bool on_delivery_thread() const override { return delivery_->on_worker_thread(); }
  void close_queue() override;
  bool join_worker_until(collector::Clock::time_point deadline) override;
  void count_refused() override;

  // The reference lasts only as long as this adapter, which owns the delivery.
  const delivery::Delivery& delivery() const { return *delivery_; }

 private:
  // Must not be null: the methods use it without a check.
  std::unique_ptr<delivery::Delivery> delivery_;
};

class SpillAdapter : public collector::MessageSpill {
 public:
  explicit SpillAdapter(std::shared_ptr<spill::SpillStore> store) : store_(std::move(store)) {}
  std::shared_ptr<spill::PendingPart> spill_messages(record::SharedValue context, std::uint64_t size) override;
  std::optional<spill::SpillStream> start_response_stream() override { return store_->start_stream(); }

 private:
  // Must not be null either; start_collector makes this adapter only when there is a store.
  std::shared_ptr<spill::SpillStore> store_;
};

}  // namespace capture::link
