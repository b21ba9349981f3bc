#pragma once
// The native decision wire's answer checks: every answer held against its
// question, the billable usage read, and the public body built from what
// passed. Also the readings that the OpenAI wire's checks share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "route_decisions/admission.h"

namespace route_decisions {

template <class T>
using Checked = common::Expected<T, errors::Failure>;

// A JSON integer literal within the signed 64-bit range (not a fraction or an
// exponent form, which 5.0 and 1e3 are).
std::optional<std::int64_t> integer_literal(const boost::json::value* value);

// The probabilities of `value` (a probability object keyed by category), one
// per category in category order; they must sum to one within rounding.
Checked<std::vector<double>> distribution(const boost::json::value* value,
                                          const std::vector<std::string>& categories);

// "input_tokens" and "output_tokens" of the document's "usage": non-negative
// integer literals within i64, not both zero. Every other count absent.
Checked<events::Usage> decision_usage(const boost::json::value& document);

struct PublicDecisions {
  boost::json::object body;
  events::Usage usage;
};

// Checks the provider's answer document against the admission's questions and
// builds the client's body: "id", "model", "answers" in question order with
// only the keys each type returns, "usage".
Checked<PublicDecisions> public_decisions(boost::json::value document,
                                          const DecisionsAdmission& admission);

}  // namespace route_decisions
