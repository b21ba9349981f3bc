/*
 * Turns an attempt's snapshot into plain numbers: instants become epoch seconds, the duration
 * becomes milliseconds, and usage is copied along with a verdict on its completeness.
 */
#include "capture/metrics/metrics.h"

namespace capture::metrics {

double unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

Metrics from_observed(const Observed& observed) {
  Metrics m;
  m.started_at = unix_seconds(observed.started);
  if (observed.first_token) m.first_token_at = unix_seconds(*observed.first_token);
  if (observed.terminal) m.terminal_at = unix_seconds(*observed.terminal);
  if (observed.duration) {
    // Whole seconds and leftover nanoseconds are converted apart: 1,500,000,000 ns splits into 1 s
    // and 500,000,000 ns, giving 1500.0 ms.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*observed.duration);
    auto nanos = *observed.duration - secs;
    m.duration_ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  }
  m.usage = observed.usage;
  bool complete = false;
  if (observed.has_terminal && observed.usage && observed.usage->input_tokens &&
      observed.usage->output_tokens) {
    // One zero alone still passes: 0 input and 5 output tokens are complete.
    bool zeros = *observed.usage->input_tokens == 0 && *observed.usage->output_tokens == 0;
    complete = !zeros || observed.terminal_failed;
  }
  m.usage_complete = complete;
  return m;
}

}  // namespace capture::metrics
