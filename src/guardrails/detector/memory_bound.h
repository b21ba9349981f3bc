#pragma once
// What the engines of their own that a detector's scans build are charged
// to before they are built: the detector's own room, and the memory bound of
// the process that serves it, so that crafted answers cannot grow the
// gateway's memory past the bound its requests are held to.

#include <cstdint>
#include <memory>

namespace guardrails::detector {

class MemoryBound {
 public:
  virtual ~MemoryBound() = default;
  // Takes `bytes`; false, nothing taken, when that is more than is free.
  virtual bool take(std::int64_t bytes) = 0;
  // Gives back `bytes` taken before.
  virtual void give_back(std::int64_t bytes) = 0;
};

// The bound of a detector its host scans itself, outside any gateway: it
// takes whatever is asked, the detector's room bounding its scans' copies.
// A gateway serves detectors charged to its own bound (`Detector::charged_to`).
std::shared_ptr<MemoryBound> host_memory();

}  // namespace guardrails::detector
