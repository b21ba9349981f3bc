#pragma once
// The normalization fixture's handling of an abnormal end: the normalizer
// recovers into closing events (appended in simplified form), or the failure
// to report comes back.

#include <optional>

#include <boost/json/array.hpp>

#include "dialects/normalizer.h"

namespace dialects {

// None when the normalizer recovered; `events` is then extended. Otherwise
// the failure to report (the given one or its replacement), `events` intact.
std::optional<errors::Failure> recover_or_report(Normalizer& normalizer, boost::json::array& events,
                                                 errors::Failure failure);

}  // namespace dialects
