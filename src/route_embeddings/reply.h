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

// The reply's name in the failures and lines about it.
inline constexpr std::string_view kEmbeddingsReply = "embeddings";

// The reply must hold exactly `input_count` vectors; "model" is `alias`.
// The text and the parsed reply are charged to `claims` (see ReplyClaims).
one_body_route::ReplyCheck check_embeddings_reply(std::string bytes, std::uint64_t input_count,
                                                std::string_view alias, one_body_route::ReplyClaims claims = {});

}  // namespace route_embeddings
