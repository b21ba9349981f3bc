#pragma once
// How an audio attempt is metered: each rung is billed by tokens or by the
// route's own meter (audio seconds for transcriptions, input characters for
// speech), and a token-billed rung must stay within its reserved ceilings.
// Every refusal is a malformed provider reply that the ladder may fail over
// from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "audio_reply/reading.h"
#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "route_audio/admission.h"

namespace route_audio {

using audio_reply::Metered;
using audio_reply::metered_seconds;

// The failure of every reply that does not hold what the ladder needs.
using errors::malformed;

// How the rung at `depth` is billed: by tokens only when its billing mode is
// exactly "tokens"; its ceiling, when the admission reserves one.
struct RungBilling {
  bool tokens = false;
  std::optional<TokenCeiling> ceiling;
};
RungBilling rung_billing(const AudioAdmission& admission, std::size_t depth);

// "input_tokens" and "output_tokens", both integers in [0, 2^63).
Metered token_usage(const boost::json::object& usage, std::string_view label);
// The meter unchanged when its counts stay within the ceiling.
Metered within_ceilings(const std::optional<TokenCeiling>& ceiling, events::Usage meter,
                        std::string_view label);
// The "character" meter of a speech rung not billed by tokens.
events::Usage characters_meter(std::optional<std::uint64_t> input_characters);

}  // namespace route_audio
