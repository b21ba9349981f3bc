#pragma once
// What a one-body route's check of a provider reply gives: the public body
// and the usage the attempt is settled with, or a malformed provider answer,
// eligible for fail-over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "jsonio/reader.h"

namespace one_body_route {

// What a checked reply gives the route.
struct CheckedReply {
  boost::json::value body;
  events::Usage usage;
};

using ReplyCheck = common::Expected<CheckedReply, errors::Failure>;

using errors::malformed;

// The provider's reply as a value, its values charged to `claim` (if given)
// as they are built: a reply the budget cannot hold parsed fails as one
// past the reply limit does, one that is not JSON with `not_json`.
common::Expected<boost::json::value, errors::Failure> parse_reply(std::string_view bytes, jsonio::Claim* claim,
                                                                  const char* not_json);

// A JSON integer written without fraction or exponent that is not negative.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v);

}  // namespace one_body_route
