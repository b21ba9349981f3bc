#pragma once
// Reading JSON text into a value while moving every long string into a part
// as soon as it is read, so the value never holds it.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "capture/relay/secrets.h"
#include "capture/split/builder.h"

namespace capture::split {

inline constexpr std::string_view kPartNotKept = "capture part could not be kept";

// The one JSON value of `text` (white space around it allowed), storable
// (U+0000 replaced, in the parts too), with every string of at least the
// store's part threshold moved into a part; none
// when the text is not that, or a part could not be kept. Parts made before
// a failure stay in the builder, unreferenced.
std::optional<boost::json::value> read_seeded(std::string_view text, Builder& builder);

// The same over a finished file holding a whole answer, mapped rather than
// copied into memory, the request's `secrets` cut where it spells them
// (`relay::Secrets::scrubbed_json`): copied only where that changes it.
std::optional<boost::json::value> read_seeded_file(const spill::SpillFile& file, Builder& builder,
                                                   const relay::Secrets& secrets);

}  // namespace capture::split
