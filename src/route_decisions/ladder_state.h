#pragma once
// The decision ladder's own bookkeeping: its two attempt caps, the tries per
// rung, the "start_attempt" argument it sends before every attempt, and the
// rules it applies to a failed attempt before asking for another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/failure.h"
#include "route_decisions/admission.h"

namespace route_decisions {

inline constexpr std::string_view kDeadlineMessage = "provider did not finish the decision response in time";

// Class `timeout`: the request deadline passed, wherever it was noticed.
errors::Failure deadline_failure();

class LadderState {
 public:
  // Caps of zero count as one; one try counter per rung of the route.
  explicit LadderState(const DecisionsAdmission& admission);

  // Whether the control plane may start an attempt at `depth`: a rung of
  // the route, with room under both caps.
  bool admits(std::uint64_t depth) const;
  // Counts an admitted attempt; true when it retries the previous rung.
  bool start(std::size_t depth);
  // After a failed attempt that another may follow.
  void remember(std::size_t depth, errors::Failure failure);

  std::uint32_t total_cap() const { return total_cap_; }
  std::uint32_t same_rung_cap() const { return same_rung_cap_; }
  std::uint32_t attempts() const { return attempts_; }
  std::uint32_t tries(std::size_t depth) const { return tries_[depth]; }
  const std::optional<errors::Failure>& last_failure() const { return last_failure_; }

  // The compact "start_attempt" argument: request id, key, ordinal, previous
  // depth and the last failure with its eight keys (or nulls before the
  // first attempt).
  std::string start_argument(std::string_view request_id, std::string_view raw_key) const;

 private:
  std::uint32_t total_cap_;
  std::uint32_t same_rung_cap_;
  std::vector<std::uint32_t> tries_;
  std::uint32_t attempts_ = 0;
  std::optional<std::size_t> previous_depth_;
  std::optional<errors::Failure> last_failure_;
};

// Only a provider's own rejection of the decision may be retried or failed
// over freely; any other failure keeps neither flag. A rejection on a rung
// that has used its tries is not retried there.
void apply_flag_rule(errors::Failure& failure, bool rung_tries_exhausted);

// A rung's attempt timeout: at least 1 ms; none when the value is not a
// usable duration (infinite, not a number, 2^64 s or more). Values past what
// the clock can hold saturate.
std::optional<std::chrono::steady_clock::duration> attempt_timeout(double seconds);

}  // namespace route_decisions
