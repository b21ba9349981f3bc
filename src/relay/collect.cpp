#include "relay/collect.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "common/saturating.h"
#include "dialects/readers.h"
#include "relay/room.h"

namespace relay {

namespace asio = boost::asio;
using events::Event;

namespace {

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The answer's events, charged what they hold: a text delta that continues
// the one before it is appended to it, any other event is charged its own
// size as well. The request's claim covers them twice: the answer written
// from the events is about as large as they are. (A run's text grows by
// doubling; the room past its end is address space nothing touches, and a
// copy made while it grows is given back before the answer is written.)
class Output {
 public:
  explicit Output(jsonio::Claim* claim) : claim_(claim) {}

  enum class Added { yes, past_limit, over_budget };
  // Over budget, the event is held all the same, waiting for room; past
  // the limit it is dropped.
  Added add(Event event) {
    if (!events_.empty() && append_text_delta(events_.back(), event)) {
      total_ = common::saturating_add(total_, event_retained_bytes(event));
      return checked();
    }
    total_ = common::saturating_add(total_, held_event_bytes(event));
    if (total_ > kMaxCollectedBytes) return Added::past_limit;
    events_.push_back(std::move(event));
    return checked();
  }
  Added checked() const {
    if (total_ > kMaxCollectedBytes) return Added::past_limit;
    if (claim_ != nullptr && !claim_->cover(wanted())) return Added::over_budget;
    return Added::yes;
  }
  bool ends_with_terminal() const { return !events_.empty() && events_.back().is_terminal(); }
  std::vector<Event> take() { return std::move(events_); }
  std::uint64_t total() const { return total_; }
  // What the claim should cover now.
  std::uint64_t wanted() const { return common::saturating_add(total_, total_); }
  jsonio::Claim* claim() const { return claim_; }

 private:

  jsonio::Claim* claim_;
  std::vector<Event> events_;
  std::uint64_t total_ = 0;
};

// Adds the event, waiting for room if need be.
asio::awaitable<Output::Added> add_waiting(Output& output, Event event, server::http::RequestAccount* account,
                                           Clock::time_point deadline) {
  const Output::Added added = output.add(std::move(event));
  if (added != Output::Added::over_budget) co_return added;
  // Reading nothing meanwhile, so that the provider's transfer waits too.
  const bool covered = co_await cover_in_turn(*output.claim(), output.wanted(), account, deadline);
  co_return covered ? Output::Added::yes : Output::Added::over_budget;
}

// The failure of an event the output could not add.
errors::Failure refused(Output::Added added, const Output& output) {
  if (added == Output::Added::over_budget) return dialects::reply_over_budget("answer", output.total());
  return dialects::response_limit_failure();
}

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
  Output output(attempt.claim);
  // The ladder already tracked what it buffered.
  std::vector<Event> buffered = std::move(attempt.buffered);
  attempt.buffered.clear();
  for (Event& event : buffered) {
    const Output::Added added = co_await add_waiting(output, std::move(event), attempt.account, deadline);
    if (added != Output::Added::yes) co_return common::unexpected(refused(added, output));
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
    const Output::Added added = co_await add_waiting(output, std::move(event), attempt.account, deadline);
    if (added != Output::Added::yes) co_return common::unexpected(refused(added, output));
    if (terminal) co_return output.take();
  }
}

}  // namespace relay
