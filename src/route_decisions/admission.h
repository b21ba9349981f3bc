#pragma once
// The decision admission document: the request's identity, the ladder of
// deployments with its attempt caps, the questions the provider's answer must
// answer and the wire it answers on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "admission/one_body_identity.h"
#include "deployment_wire/deployment_wire.h"
#include "jsonio/reader.h"

namespace route_decisions {

enum class DecisionWire : std::uint8_t { velmora, openai };

// "velmora" or "openai".
std::string_view name(DecisionWire wire);
// Exactly one of the two names, case-sensitive.
void read_into(jsonio::Reader& r, DecisionWire& out);

struct DecisionsAdmission : admission::OneBodyIdentity {
  // Native questions by id, in the order answers are tested and returned.
  // Question values stay untyped until an answer is held against them.
  boost::json::object questions;
  DecisionWire wire = DecisionWire::velmora;
  // OpenAI-wire questions; answer i answers question i.
  boost::json::array openai_questions;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;

  bool operator==(const DecisionsAdmission&) const = default;
};

// Reads the control plane's parsed reply. Only an object reads: an array is
// no admission. Unknown keys are skipped; a null where a value is optional
// is refused like any other value of the wrong type.
jsonio::Result<DecisionsAdmission> read_decisions_admission(const boost::json::value& document);
// The same record read from the reply's text with no tree in between, the
// values it builds charged to `claim`, if given. Stricter than reading the
// parsed value: a key given twice is refused here.
jsonio::Result<DecisionsAdmission> read_decisions_admission_text(std::string_view reply,
                                                                 jsonio::Claim* claim = nullptr);

}  // namespace route_decisions
