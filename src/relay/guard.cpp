// The relay's event guard and the recording of queued events: the one place
// where a provider stream is reshaped before clients, settlement and capture
// see it.

#include "relay/upstream_relay.h"

#include "common/saturating.h"
#include "stream_errors/classify.h"

namespace relay {

using events::Event;
using events::EventKind;

namespace {

// Kinds before which text held by the stop guard is settled; the terminal
// ones are settled by the guard's own routing.
bool text_boundary(EventKind kind) {
  return kind == EventKind::provider_output_item_started ||
         kind == EventKind::provider_output_item_completed ||
         kind == EventKind::tool_call_started || kind == EventKind::server_tool_use_started ||
         kind == EventKind::hosted_tool_item_started;
}

// Usage and terminal kinds are recorded as soon as they are queued.
bool recorded_when_queued(EventKind kind) {
  return kind == EventKind::usage || kind == EventKind::completed ||
         kind == EventKind::incomplete || kind == EventKind::stop_sequence_matched ||
         kind == EventKind::paused_turn;
}

}  // namespace

// Recording ------------------------------------------------------------------

void UpstreamRelay::take_chat_logprobs() {
  dialects::ChatLogprobRetention* retention = normalizer_.chat_logprob_retention();
  if (retention == nullptr) return;
  std::vector<logprobs::ChoiceLogprobsDelta> deltas = retention->take_deltas();
  const bool truncated = retention->truncated();
  if (observer_) {
    held_logprobs_.truncated = held_logprobs_.truncated || truncated;
    if (!deltas.empty() || held_logprobs_.truncated) {
      observer_->logprobs(std::move(deltas), held_logprobs_.truncated);
    }
    return;
  }
  for (logprobs::ChoiceLogprobsDelta& delta : deltas) {
    if (held_logprobs_.truncated) break;
    const std::uint64_t sum = common::saturating_add(held_logprobs_.retained_bytes, delta.retained_bytes());
    if (sum > kMaxHeldLogprobBytes) {
      held_logprobs_.truncated = true;
      break;
    }
    held_logprobs_.retained_bytes = sum;
    held_logprobs_.deltas.push_back(std::move(delta));
  }
  held_logprobs_.truncated = held_logprobs_.truncated || truncated;
}

void UpstreamRelay::record_queued(const dialects::Events& queued) {
  if (!observation_) return;
  observation_->set_service_tier(normalizer_.service_tier());
  if (const std::optional<events::Usage>& usage = normalizer_.usage()) {
    const dialects::Dialect d = normalizer_.dialect();
    if (d == dialects::Dialect::openai_responses || d == dialects::Dialect::openai_compatible) {
      // Their usage is cumulative: the latest report replaces the earlier.
      if (usage->input_tokens || usage->output_tokens) {
        observation_->replace_usage_unless_terminal(*usage);
      }
    } else {
      observation_->record(Event::Usage{*usage});
    }
  }
  for (const Event& event : queued) {
    if (recorded_when_queued(event.kind())) {
      observation_->record(event);
    } else if (const auto* failed = event.get_if<Event::Failed>()) {
      errors::Failure failure = failed->failure;
      if (customer_provider_) {
        failure = stream_errors::customer_credential_failure(std::move(failure), *customer_provider_);
      }
      observation_->record(Event::Failed{std::move(failure)});
    }
  }
}

void UpstreamRelay::queue_events(dialects::Events queued) {
  take_chat_logprobs();
  record_queued(queued);
  for (Event& event : queued) pending_.push_back(std::move(event));
}

// The guard ------------------------------------------------------------------

bool UpstreamRelay::withhold(const Event& event) { return !withholder_.pass(event); }

void UpstreamRelay::route_stop_sequences(Event event) {
  if (!stop_guard_) {
    ready_.push_back(std::move(event));
    return;
  }
  if (!stop_guard_->matched() && text_boundary(event.kind())) {
    std::optional<stop_sequences::Match> match = stop_guard_->earliest_match();
    std::vector<Event> released =
        match ? stop_guard_->commit_match(match->position, match->sequence) : stop_guard_->flush();
    for (Event& e : released) ready_.push_back(std::move(e));
    ready_.push_back(std::move(event));
    return;
  }
  for (Event& e : stop_guard_->route(std::move(event))) ready_.push_back(std::move(e));
}

GuardStep UpstreamRelay::guard_next_pending() {
  if (pending_.empty()) return false;
  Event event = std::move(pending_.front());
  pending_.pop_front();

  if (auto* failed = event.get_if<Event::Failed>(); failed && customer_provider_) {
    failed->failure =
        stream_errors::customer_credential_failure(std::move(failed->failure), *customer_provider_);
  } else {
    provider_tools_.track(event);
  }
  if (tracks_tool_arguments_) buffered_tool_arguments_.track(event);
  // Judged on the event as the provider sent it, so a withheld or dropped
  // event still counts.
  if (progress::is_progress(event)) {
    progress_at_ = Clock::now();
    if (committed_) awaiting_first_token_ = false;
  }
  if (withhold(event)) return true;
  if (serializer_ && !serializer_->admit(event)) return true;
  auto inverted = inverter_.invert(std::move(event));
  if (!inverted) return common::unexpected(std::move(inverted.error()));
  for (Event& e : *inverted) route_stop_sequences(std::move(e));
  return true;
}

}  // namespace relay
