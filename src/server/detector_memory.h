#pragma once
// The gateway's memory bound as the detectors it serves see it: the engines
// of their own that scans past their estimate build are charged, at their
// budgets, to the same process count as request bodies and what is derived
// from them, before they are built, and given back when their scan ends.

#include <cstdint>
#include <memory>
#include <mutex>

#include "guardrails/detector/memory_bound.h"
#include "server/app_state.h"
#include "server/http/limits.h"

namespace server {

class DetectorMemory final : public guardrails::detector::MemoryBound {
 public:
  // Charges `process`, bounded by `process_limit`; the copies of all
  // detectors together take at most half of it, so that crafted answers
  // leave the requests' bodies the other half.
  DetectorMemory(std::uint64_t process_limit, std::shared_ptr<http::BodyBytes> process);

  bool take(std::int64_t bytes) override;
  void give_back(std::int64_t bytes) override;

  // What the copies hold now.
  std::uint64_t held() const;

 private:
  mutable std::mutex mutex_;
  http::RequestAccount account_;
  std::uint64_t share_;
};

// `detectors`, each scanning with the engines its build warmed and charging
// the engines of their own its scans build to `memory`.
std::shared_ptr<const DetectorMap> charged_detectors(const DetectorMap& detectors,
                                                     const std::shared_ptr<guardrails::detector::MemoryBound>& memory);

}  // namespace server
