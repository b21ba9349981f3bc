#pragma once
// The OpenAI decision wire's answer checks: answer i held against question i
// of the admission's OpenAI questions, and the Responses-style usage read with
// its cached and cache-write counts. The answers themselves are not rewritten.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "events/usage.h"
#include "route_decisions/answers.h"

namespace route_decisions::openai {

// One choice answer: one probability per allowed value, in any order,
// summing to one, and a requested choice that can be the most likely.
Checked<common::Ok> validate_choice(const boost::json::value& question, const boost::json::value& answer);

// One score answer: one entry per level, in level order, with the level's
// label and position (counted from 0 or from 1), and a score that fits them.
Checked<common::Ok> validate_score(const boost::json::value& question, const boost::json::value& answer);

// Input and output tokens as the native wire reads them, with the optional
// "input_tokens_details" counts, which may not exceed the input tokens.
Checked<events::Usage> openai_decision_usage(const boost::json::value& document);

// The whole answer document against the questions; on success the usage to
// settle.
Checked<events::Usage> check_answer_document(const boost::json::value& document,
                                             const boost::json::array& questions);

}  // namespace route_decisions::openai
