#pragma once
// What a one-body route's check of a provider reply gives: the public body
// and the usage the attempt is settled with, or a malformed provider answer,
// eligible for fail-over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "jsonio/reader.h"

namespace one_body_route {

// What a checked reply gives the route.
struct CheckedReply {
  boost::json::value body;
  events::Usage usage;
};

using ReplyCheck = common::Expected<CheckedReply, errors::Failure>;

using errors::malformed;

// What a reply's check holds on the request's budget: the reply's text,
// charged to `text` while it was read, until it is parsed; then the tree it
// becomes, charged to `tree` as it is built, which also covers the public
// body taken from it (its values moved, never copied). Either may be
// absent: nothing is charged for it.
struct ReplyClaims {
  jsonio::Claim* text = nullptr;
  jsonio::Claim* tree = nullptr;
};

// The reply parsed under `options`, its values charged to `claims.tree`;
// the text is let go, and its charge given back, as soon as it is parsed.
jsonio::Result<boost::json::value> parse_reply_text(std::string bytes, ReplyClaims claims,
                                                    jsonio::ParseOptions options = {});

// The provider's reply as a value, parsed as parse_reply_text does. A reply the budget cannot hold
// parsed fails with the gateway's own refusal (dialects::reply_over_budget,
// naming the `what` reply), one that is not JSON with `not_json`.
common::Expected<boost::json::value, errors::Failure> parse_reply(std::string bytes, ReplyClaims claims,
                                                                  std::string_view what, const char* not_json);

// What a won reply holds on the request's budget until its answer is
// written: the public body's tree (under the parsed reply's charge, which
// covers it), and the room of the answer's text. The answer is measured and
// charged before the attempt may win, so that an answer the gateway cannot
// hold is its own refusal before anything is settled "completed".
struct HeldReply {
  explicit HeldReply(jsonio::Budget* budget) : tree(budget), answer(budget) {}
  jsonio::Claim tree;
  jsonio::Claim answer;
  std::size_t answer_size = 0;

  // Measures the text `body` is written as and charges its room; false
  // when the budget refuses it.
  bool reserve_answer(const boost::json::value& body);
};

// A JSON integer written without fraction or exponent that is not negative.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v);

}  // namespace one_body_route
