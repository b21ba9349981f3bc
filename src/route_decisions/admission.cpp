#include "route_decisions/admission.h"

#include "admission/served_text.h"
#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace route_decisions {

namespace {

void read_openai_questions(jsonio::Reader& r, DecisionsAdmission& out) {
  if (r.peek() != jsonio::Kind::Array) r.fail_type("a sequence");
  out.openai_questions = std::move(r.read_value().get_array());
}

const jsonio::Record<DecisionsAdmission>& record() {
  static const jsonio::Record<DecisionsAdmission> kRecord(
      "DecisionsAdmission",
      admission::identity_then<DecisionsAdmission>({
          jsonio::optional("questions", &DecisionsAdmission::questions),
          jsonio::required("wire", &DecisionsAdmission::wire),
          jsonio::custom<DecisionsAdmission>("openai_questions", false, read_openai_questions),
          jsonio::required("maximum_total_attempts", &DecisionsAdmission::maximum_total_attempts),
          jsonio::required("maximum_same_deployment_attempts",
                           &DecisionsAdmission::maximum_same_deployment_attempts),
      }),
      jsonio::RecordRules{.refuse_unknown_keys = false, .object_only = true});
  return kRecord;
}

}  // namespace

std::string_view name(DecisionWire wire) {
  return wire == DecisionWire::openai ? "openai" : "velmora";
}

void read_into(jsonio::Reader& r, DecisionWire& out) {
  const std::string wire = r.read_string();
  if (wire == "velmora") {
    out = DecisionWire::velmora;
  } else if (wire == "openai") {
    out = DecisionWire::openai;
  } else {
    r.fail("unknown variant, expected one of `velmora`, `openai`");
  }
}

jsonio::Result<DecisionsAdmission> read_decisions_admission(const boost::json::value& document) {
  return jsonio::read_value<DecisionsAdmission>(document, [](jsonio::Reader& r, DecisionsAdmission& out) {
    record().read(r, out, jsonio::Source::value);
  });
}

jsonio::Result<DecisionsAdmission> read_decisions_admission_text(std::string_view reply, jsonio::Claim* claim) {
  return record().parse(reply, jsonio::ParseOptions{.claim = claim});
}

}  // namespace route_decisions
