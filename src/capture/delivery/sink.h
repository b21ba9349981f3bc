#pragma once
// The destination contract of capture delivery: the worker prepares each
// record for its destination, hands prepared records over in batches and
// runs the destination's upkeep about once a second.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "capture/delivery/record.h"

namespace capture::delivery {

// A destination's prepared form of one record.
class Prepared {
 public:
  virtual ~Prepared() = default;
  // Bytes counted against the batch's byte bound.
  virtual std::uint64_t size() const { return 0; }
};

enum class PrepareStatus {
  prepared,
  // Not now: the record keeps its place and is prepared again later.
  retry,
  // Never: the record is dropped (counted as a failure), since every later
  // attempt would give the same answer and hold back the records behind it.
  reject,
};

struct Preparation {
  PrepareStatus status = PrepareStatus::retry;
  std::unique_ptr<Prepared> prepared;

  static Preparation of(std::unique_ptr<Prepared> p) { return {PrepareStatus::prepared, std::move(p)}; }
  static Preparation retry() { return {PrepareStatus::retry, nullptr}; }
  static Preparation reject() { return {PrepareStatus::reject, nullptr}; }
};

// A destination's answer for one delivered record.
enum class Outcome : std::uint8_t {
  accepted,
  // Not now (busy, disk full, an exception): kept and offered again.
  retry,
  // Never (the destination's shape refuses it): dropped and counted as a
  // failure, since every later offer would meet the same answer.
  refused,
};

// How a destination gathers records into one call.
struct BatchBounds {
  std::size_t maximum_records = 1;
  // Prepared sizes adding up to this close the batch.
  std::uint64_t maximum_bytes = std::numeric_limits<std::uint64_t>::max();
  // How long a batch waits for more records once its first is taken.
  std::chrono::milliseconds window{0};
};

class Sink {
 public:
  virtual ~Sink() = default;

  // The record's prepared form; its JSON text may not exceed
  // `maximum_record_bytes`. The record is only read.
  virtual Preparation prepare(const CaptureRecord& record, std::uint64_t maximum_record_bytes) = 0;
  // One outcome per prepared record, in batch order; a missing one reads as
  // `retry`.
  virtual std::vector<Outcome> deliver(const std::vector<Prepared*>& batch) = 0;
  // Periodic upkeep; false when it failed.
  virtual bool maintain() { return true; }

  virtual BatchBounds batch_bounds() const { return {}; }
  // Relayed request bodies longer than this are set aside for splitting.
  virtual std::optional<std::uint64_t> relay_body_threshold() const { return std::nullopt; }
  // Upkeep failures met inside `deliver` since the last call.
  virtual std::uint64_t take_maintenance_failures() { return 0; }
};

}  // namespace capture::delivery
