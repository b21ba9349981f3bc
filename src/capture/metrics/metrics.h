#pragma once
// Timing and usage of the winning attempt, as kept in a capture record.

#include <chrono>
#include <optional>

#include "events/usage.h"

namespace capture::metrics {

struct Metrics {
  double started_at = 0;               // seconds since the Unix epoch
  std::optional<double> first_token_at;
  std::optional<double> terminal_at;
  std::optional<double> duration_ms;
  std::optional<events::Usage> usage;
  bool usage_complete = false;

  bool operator==(const Metrics&) const = default;
};

// What capture reads of an attempt's observation (a snapshot taken under the
// observation's own lock).
struct Observed {
  std::chrono::system_clock::time_point started;
  std::optional<std::chrono::system_clock::time_point> first_token;
  std::optional<std::chrono::system_clock::time_point> terminal;
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<events::Usage> usage;
  bool has_terminal = false;
  bool terminal_failed = false;  // the terminal event is `failed`
};

// Seconds since the Unix epoch; 0.0 for instants before it.
double unix_seconds(std::chrono::system_clock::time_point t);

// Usage is complete when the attempt ended and both token counts are known,
// except that two zero counts are complete only for a failed attempt.
Metrics from_observed(const Observed& observed);

}  // namespace capture::metrics
