#include "relay/collect.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "common/saturating.h"
#include "dialects/readers.h"

namespace relay {

using events::Event;

namespace {

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The answer's events, charged what they hold: a text delta that continues
// the one before it is appended to it, any other event is charged its own
// size as well.
class Output {
 public:
  // False (and the event dropped) once the budget is exceeded.
  bool add(Event event) {
    if (!events_.empty() && append_text_delta(events_.back(), event)) {
      total_ = common::saturating_add(total_, event_retained_bytes(event));
      return total_ <= kMaxCollectedBytes;
    }
    total_ = common::saturating_add(total_, held_event_bytes(event));
    if (total_ > kMaxCollectedBytes) return false;
    events_.push_back(std::move(event));
    return true;
  }
  bool ends_with_terminal() const { return !events_.empty() && events_.back().is_terminal(); }
  std::vector<Event> take() { return std::move(events_); }

 private:
  std::vector<Event> events_;
  std::uint64_t total_ = 0;
};

}  // namespace

void track_event(const Event& event, std::optional<events::Usage>& usage,
                 std::vector<std::string>& tool_names) {
  if (const auto* e = event.get_if<Event::ToolCallCompleted>()) {
    add_unique(tool_names, e->call.name);
  } else if (const auto* e = event.get_if<Event::ServerToolUseCompleted>()) {
    add_unique(tool_names, e->call.name);
  } else if (const auto* e = event.get_if<Event::HostedToolItemCompleted>()) {
    if (e->item_type.size() >= 5 && e->item_type.ends_with("_call")) add_unique(tool_names, e->item_type);
  } else if (const auto* e = event.get_if<Event::Usage>()) {
    if (e->usage.input_tokens && e->usage.output_tokens) usage = e->usage;
  }
}

errors::Failure no_terminal_failure() {
  errors::Failure f = errors::Failure::make(errors::FailureClass::malformed_response,
                                            std::string(kNoTerminalMessage));
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  return f;
}

errors::PublicError collection_public_error(const errors::Failure& failure) {
  if (failure.safe_message == dialects::kResponseLimitMessage) {
    return errors::PublicError::make(
        502, "provider_output_too_large",
        "Provider output exceeded the gateway response limit. Request less output, for example "
        "with a lower max_tokens value.",
        "api_error");
  }
  return failure.public_error();
}

boost::asio::awaitable<Collected> collect_committed(CommittedAttemptView attempt,
                                                    Clock::time_point deadline,
                                                    Clock::duration idle,
                                                    Clock::time_point started) {
  Output output;
  // The ladder already tracked what it buffered.
  std::vector<Event> buffered = std::move(attempt.buffered);
  attempt.buffered.clear();
  for (Event& event : buffered) {
    if (!output.add(std::move(event))) co_return common::unexpected(dialects::response_limit_failure());
  }
  if (output.ends_with_terminal()) co_return output.take();

  for (;;) {
    Pulled pulled = co_await attempt.relay.next_event(deadline, idle, started);
    const bool failing = !pulled || !*pulled || (*pulled)->is<Event::Failed>();
    if (failing) attempt.usage = attempt.relay.usage_before_failure(attempt.usage);
    if (!pulled) co_return common::unexpected(std::move(pulled.error()));
    if (!*pulled) co_return common::unexpected(no_terminal_failure());
    Event event = std::move(**pulled);
    track_event(event, attempt.usage, attempt.tool_names);
    const bool terminal = event.is_terminal();
    if (!output.add(std::move(event))) co_return common::unexpected(dialects::response_limit_failure());
    if (terminal) co_return output.take();
  }
}

}  // namespace relay
