#pragma once
// Building a collector over capture delivery: the delivery worker's upkeep
// first runs the collector's expiry sweep, then the destination's own.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/collector/collector.h"
#include "capture/delivery/sink.h"
#include "capture/spill/store.h"
#include "common/expected.h"

namespace capture::link {

// The sweep a maintained sink runs, set once the collector exists.
class SweepSlot {
 public:
  void set(std::function<void()> sweep);
  void run() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> sweep_;
};

// A destination whose upkeep also expires the collector's abandoned entries.
class MaintainedSink : public delivery::Sink {
 public:
  MaintainedSink(std::unique_ptr<delivery::Sink> inner, std::shared_ptr<SweepSlot> sweep)
      : inner_(std::move(inner)), sweep_(std::move(sweep)) {}

  // delivery::Sink
  delivery::Preparation prepare(const delivery::CaptureRecord& record, std::uint64_t maximum_record_bytes) override;
  std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& batch) override;
  bool maintain() override;
  delivery::BatchBounds batch_bounds() const override;
  std::optional<std::uint64_t> relay_body_threshold() const override;
  std::uint64_t take_maintenance_failures() override;

 private:
  std::unique_ptr<delivery::Sink> inner_;
  std::shared_ptr<SweepSlot> sweep_;
};

// Starts the delivery worker for `sink` and builds the collector over it,
// with the spill store when there is one and the run time's body permits
// for its taps; the delivery's message on failure.
common::Expected<std::shared_ptr<collector::Collector>, std::string> start_collector(
    collector::Configuration configuration, std::unique_ptr<delivery::Sink> sink, std::uint64_t reserve,
    std::shared_ptr<spill::SpillStore> store, std::shared_ptr<response::BodyPermits> body_permits);

}  // namespace capture::link
