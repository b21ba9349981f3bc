#pragma once
// What the one-body walk counts: its two attempt caps, the tries per rung,
// the attempts started, and the previous depth and last failure that the
// next "start_attempt" argument carries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/failure.h"
#include "waterfall/start_exchange.h"

namespace waterfall::one_body {

class Tally {
 public:
  // Caps of zero count as one; one try counter per rung of the route.
  Tally(std::uint32_t maximum_total_attempts, std::uint32_t maximum_same_deployment_attempts, std::size_t rungs);

  // Whether an attempt may start at `depth`: a rung of the route, with room
  // under both caps.
  bool admits(std::uint64_t depth) const;
  // Counts a started attempt; true when it retries the previous rung.
  bool start(std::size_t depth);
  // After a failed attempt that another may follow.
  void remember(std::size_t depth, errors::Failure failure);

  std::uint32_t total_cap() const { return total_cap_; }
  std::uint32_t same_rung_cap() const { return same_rung_cap_; }
  std::uint32_t attempts() const { return attempts_; }
  std::uint32_t tries(std::size_t depth) const { return tries_[depth]; }
  const std::optional<errors::Failure>& last_failure() const { return last_failure_; }

  // The next "start_attempt" argument; it borrows the last failure.
  StartArgument start_argument(std::string_view request_id, std::string_view raw_key, FailureKeys keys) const;

 private:
  std::uint32_t total_cap_;
  std::uint32_t same_rung_cap_;
  std::vector<std::uint32_t> tries_;
  std::uint32_t attempts_ = 0;
  std::optional<std::size_t> previous_depth_;
  std::optional<errors::Failure> last_failure_;
};

}  // namespace waterfall::one_body
