#pragma once
// Strict, bounded reading of chat logprobs from a provider's chunk or body.
// Every failure is a fail-over eligible `malformed_response`; nothing is
// partly returned.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "logprobs/types.h"

namespace logprobs {

inline constexpr std::size_t kMaxTokenRecords = 4096;  // per channel, and per chunk
inline constexpr std::size_t kMaxCandidates = 20;

template <class T>
using Read = common::Expected<T, errors::Failure>;

// `member` is the choice's "logprobs" member, nullptr when absent. Absent
// gives no delta; null gives a delta without logprobs.
Read<std::optional<ChoiceLogprobsDelta>> parse(const boost::json::value* member,
                                               std::uint32_t choice_index);
// One channel ("content" or "refusal"); nullptr or null gives none.
Read<std::optional<std::vector<TokenLogprob>>> records(const boost::json::value* channel);
Read<LogprobCandidate> candidate(const boost::json::value& element);
Read<double> number(const boost::json::value* value);
Read<std::optional<std::vector<std::uint8_t>>> bytes(const boost::json::value* value);
// "choice logprobs has too many token records".
errors::Failure malformed();

}  // namespace logprobs
