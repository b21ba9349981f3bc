#pragma once
// Pieces every non-streamed answer shares, whatever its client protocol: the
// refusal conversion, the failures a result path builds, and a whole
// event-stream body from one encoder.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/event.h"

namespace respond {

// A `failed` refusal that follows refusal text is shown as a normal
// completion: the last event becomes `completed` and its failure is
// returned, for settlement.
std::optional<errors::Failure> convert_refusal(std::vector<events::Event>& events);

// Failures the result paths build: a list without its terminal, and an
// encoder that cannot start.
errors::Failure unterminated_failure();
errors::Failure encoding_failure();
// What an encoder's or the carrier's error is settled and shown as, on
// every path of every route: a refusal of the provider's output (a 502) is
// the provider's fault (malformed_response, with the refusal's message),
// and the reasoning bundle's own refusals are shown as what they are (502
// "invalid_provider_stream" in their own words, not a malformed answer
// worth a retry); any other error is the gateway's own encoding failure.
errors::Failure refused_output_failure(const errors::PublicError& refusal);

// The frames of `start` and of every event, concatenated, or the encoder's
// first refusal (the frames before it are dropped).
template <class Encoder>
common::Expected<std::string, errors::PublicError> whole_event_stream(Encoder& encoder,
                                                                      std::span<const events::Event> events) {
  std::string body;
  auto opened = encoder.start();
  if (!opened) return common::unexpected(std::move(opened).error());
  for (const std::string& f : *opened) body += f;
  for (const events::Event& e : events) {
    auto fed = encoder.feed(e);
    if (!fed) return common::unexpected(std::move(fed).error());
    for (const std::string& f : *fed) body += f;
  }
  return body;
}

}  // namespace respond
