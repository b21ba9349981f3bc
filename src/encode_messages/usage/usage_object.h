#pragma once
// The four token counts of the messages surface.

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>

#include "events/usage.h"

namespace encode_messages::usage {

// {"input_tokens","cache_creation_input_tokens","cache_read_input_tokens","output_tokens"}
boost::json::object usage_object(std::uint64_t input_tokens, std::uint64_t cache_creation_input_tokens,
                                 std::uint64_t cache_read_input_tokens, std::uint64_t output_tokens);

// Input tokens counted apart from the cache reads and writes; four zeros
// without a snapshot carrying both input and output counts.
boost::json::object messages_usage(const std::optional<events::Usage>& usage);

}  // namespace encode_messages::usage
