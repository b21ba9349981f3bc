#pragma once
// Checking a provider's one embeddings reply: one vector per input, each at
// a distinct input index, and the prompt tokens. The public body lists the
// vectors in input order under the admitted alias.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "one_body_route/reply.h"

namespace route_embeddings {

// The public "data" list from the per-input slots, every one filled.
boost::json::array public_embeddings(std::vector<std::optional<boost::json::value>> slots);

// The reply must hold exactly `input_count` vectors; "model" is `alias`.
// The parsed reply is charged to `claim`, if given.
one_body_route::ReplyCheck check_embeddings_reply(std::string_view bytes, std::uint64_t input_count,
                                                std::string_view alias, jsonio::Claim* claim = nullptr);

}  // namespace route_embeddings
