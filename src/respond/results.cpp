#include "respond/results.h"

#include <algorithm>

#include "encode/reasoning_carrier.h"

namespace respond {

using events::Event;

errors::Failure encoding_failure() {
  return errors::Failure::make(errors::FailureClass::internal, "gateway could not encode the provider stream");
}

errors::Failure refused_output_failure(const errors::PublicError& refusal) {
  // Encoders answer 502 for output the provider got wrong; anything else is
  // the gateway's own failure to encode.
  if (refusal.status_code != 502) return encoding_failure();
  if (encode::is_carrier_refusal(refusal)) return errors::Failure::invalid_provider_stream(refusal);
  return errors::Failure::make(errors::FailureClass::malformed_response, refusal.message);
}

errors::Failure unterminated_failure() {
  return errors::Failure::make(errors::FailureClass::malformed_response,
                               "provider stream ended without a terminal event");
}

std::optional<errors::Failure> convert_refusal(std::vector<Event>& events) {
  if (events.empty()) return std::nullopt;
  const auto* failed = events.back().get_if<Event::Failed>();
  if (failed == nullptr || failed->failure.failure_class != errors::FailureClass::refusal) return std::nullopt;
  const bool refusal_text = std::any_of(events.begin(), events.end(), events::is_refusal_text);
  if (!refusal_text) return std::nullopt;
  errors::Failure kept = failed->failure;
  events.back() = Event(Event::Completed{});
  return kept;
}

}  // namespace respond
