/*
 * Puts one mutex around one account, so that the detectors charging it together hold at most half
 * the process limit.
 */
#include "server/detector_memory.h"

#include <algorithm>

#include "guardrails/detector/detector.h"

namespace server {

DetectorMemory::DetectorMemory(std::uint64_t process_limit, std::shared_ptr<http::BodyBytes> process)
    : account_(process_limit, std::move(process)), share_(process_limit / 2) {}

bool DetectorMemory::take(std::int64_t bytes) {
  if (bytes <= 0) return true;
  const auto wanted = static_cast<std::uint64_t>(bytes);
  std::lock_guard lock(mutex_);
  // The inner min keeps the unsigned subtraction from wrapping; with a share of 100 and 70 held,
  // 30 passes on to the account and 31 is refused here.
  if (wanted > share_ - std::min(account_.held(), share_)) return false;
  return account_.charge(wanted);
}

void DetectorMemory::give_back(std::int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mutex_);
  account_.refund(static_cast<std::uint64_t>(bytes));
}

std::uint64_t DetectorMemory::held() const {
  std::lock_guard lock(mutex_);
  return account_.held();
}

std::shared_ptr<const DetectorMap> charged_detectors(const DetectorMap& detectors,
                                                     const std::shared_ptr<guardrails::detector::MemoryBound>& memory) {
  auto out = std::make_shared<DetectorMap>();
  // A null detector keeps its id, mapped to null.
  for (const auto& [id, detector] : detectors) (*out)[id] = detector ? detector->charged_to(memory) : nullptr;
  return out;
}

}  // namespace server
