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

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "route_audio/admission.h"

namespace route_audio {

using Metered = common::Expected<events::Usage, errors::Failure>;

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
// The provider's seconds as "audio_second" thousandths, within the admitted
// duration.
Metered metered_seconds(std::optional<std::uint64_t> admitted_milli, double seconds);
// The meter unchanged when its counts stay within the ceiling.
Metered within_ceilings(const std::optional<TokenCeiling>& ceiling, events::Usage meter,
                        std::string_view label);
// The "character" meter of a speech rung not billed by tokens.
events::Usage characters_meter(std::optional<std::uint64_t> input_characters);

// Thousandths in `seconds`, rounded up, saturating. The decimal the provider
// wrote is taken exactly (its shortest round-trip form), so 2.007 s is 2007,
// not the 2008 that multiplying the nearest double by 1000 would give.
std::uint64_t seconds_to_milli(double seconds);

}  // namespace route_audio
