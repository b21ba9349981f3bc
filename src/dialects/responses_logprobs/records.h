#pragma once
// Token-probability records of OpenAI Responses output: the provider's
// "logprobs" arrays, checked against fixed shape limits and carried on
// unchanged, and the byte measure that bounds what is retained of them.

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "dialects/readers.h"

namespace dialects::responses_logprobs {

inline constexpr std::uint64_t kMaxRecordsBytes = 1'048'576;
inline constexpr std::size_t kMaxTokenChars = 256;
inline constexpr std::size_t kMaxTokenBytesEntries = 4096;
inline constexpr std::size_t kMaxCandidates = 20;

struct RetainedBytes {
  bool within_limit = false;  // at most 1 MiB
  std::uint64_t bytes = 0;    // length of the value's compact JSON text
};

// Measured without building the text.
RetainedBytes records_retained_bytes(const boost::json::value& value);

// An array of at most 1 MiB of compact JSON whose records carry a token of
// at most 256 characters, a finite logprob, at most 4096 byte values below
// 256 and at most 20 candidates. Lenient mode lets "top_logprobs" be null and
// a candidate's token and logprob be absent or null.
bool records_are_bounded(const boost::json::value& value, bool lenient);

// The event's "logprobs" member, else the "logprobs" member of its "part"
// object; nullptr when neither exists.
const boost::json::value* payload_records(const boost::json::object& event);

// A position as a 32-bit index: "{label} exceeds the supported range" above.
Read<std::uint32_t> bounded_position(std::uint64_t position, std::string_view label);

}  // namespace dialects::responses_logprobs
