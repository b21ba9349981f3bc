/*
 * Holds the counters of one walk. The order per attempt is admits (where the caps bind), start,
 * then remember if it failed and another may follow; start_argument reports the state so left to
 * the next request.
 */
#include "waterfall/one_body/tally.h"

#include <algorithm>
#include <utility>

namespace waterfall::one_body {

Tally::Tally(std::uint32_t maximum_total_attempts, std::uint32_t maximum_same_deployment_attempts, std::size_t rungs)
    : total_cap_(std::max<std::uint32_t>(maximum_total_attempts, 1)),
      same_rung_cap_(std::max<std::uint32_t>(maximum_same_deployment_attempts, 1)),
      tries_(rungs, 0) {}

bool Tally::admits(std::uint64_t depth) const {
  // Depth is tested first, which keeps the index into tries_ in range.
  return depth < tries_.size() && attempts_ < total_cap_ && tries_[depth] < same_rung_cap_;
}

bool Tally::start(std::size_t depth) {
  // Before any failure is remembered the previous depth is empty and equals no depth, so a first
  // attempt is not a retry.
  const bool retry = previous_depth_ == depth;
  ++attempts_;
  ++tries_[depth];
  return retry;
}

void Tally::remember(std::size_t depth, errors::Failure failure) {
  previous_depth_ = depth;
  last_failure_ = std::move(failure);
}

StartArgument Tally::start_argument(std::string_view request_id, std::string_view raw_key, FailureKeys keys) const {
  StartArgument a;
  a.request_id = request_id;
  a.raw_key = raw_key;
  a.attempt_ordinal = attempts_;
  a.current_depth = previous_depth_;
  // Points into this tally, so the argument must be used before the next remember.
  a.failure = last_failure_ ? &*last_failure_ : nullptr;
  a.failure_keys = keys;
  return a;
}

}  // namespace waterfall::one_body
