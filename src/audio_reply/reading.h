#pragma once
// What an audio provider reply becomes, whichever provider wrote it: the
// body and content type the client receives and the usage the attempt is
// settled with; and the audio-seconds meter that transcriptions share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"

namespace audio_reply {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

struct ReplyReading {
  events::Usage usage;
  std::string body;
  std::string content_type;
};

using Reading = common::Expected<ReplyReading, errors::Failure>;

using Metered = common::Expected<events::Usage, errors::Failure>;

// The provider's seconds as "audio_second" thousandths, within the admitted
// duration.
Metered metered_seconds(std::optional<std::uint64_t> admitted_milli, double seconds);

// Thousandths in `seconds`, rounded up, saturating. The decimal the provider
// wrote is taken exactly (its shortest round-trip form), so 2.007 s is 2007,
// not the 2008 that multiplying the nearest double by 1000 would give.
std::uint64_t seconds_to_milli(double seconds);

}  // namespace audio_reply
