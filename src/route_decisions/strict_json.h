#pragma once
// The reader of a decision provider's one reply: plain JSON with no room for
// a second reading. A key given twice, a number without a finite value or a
// nesting deeper than 127 levels is refused rather than resolved, since
// whichever value a lenient reader kept, the answer checked would not be the
// one the provider may have meant.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace route_decisions::strict_json {

// Arrays and objects nest at most this deep; one level more is refused.
inline constexpr std::size_t kMaxDepth = 127;

// One whole JSON value (only white space after it), read in one pass, its
// values charged to `claim` if given. The error's text is for logs; callers
// answer every refusal alike, but for one over budget.
jsonio::Result<boost::json::value> Unique(std::string_view bytes, jsonio::Claim* claim = nullptr);
// The reader's options for that reading (its claim unset).
jsonio::ParseOptions options();

}  // namespace route_decisions::strict_json
