// The decision admission document: what reads, with which defaults, and what
// fails the reading as a whole.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "route_decisions/admission.h"
#include "support/capture_json.h"

namespace {

using testing_support::json;
using route_decisions::DecisionsAdmission;
using route_decisions::DecisionWire;

// This rung reads without fault. It also fills the positional array in the last test, so that
// failure cannot be blamed on the rung.
constexpr const char* kRung = R"({"provider":"p","deployment_id":"d","dialect":"quillet_velmora",
  "url":"https://decide.example.com/v1","headers":{},"timeout_seconds":30,"idempotency_key":"k"})";

// The required keys only.
boost::json::object minimal() {
  // The route starts empty and is filled below, because kRung is a separate constant that cannot
  // be spliced into the raw literal.
  boost::json::object doc = json(R"({"request_id":"r1","alias":"fast","alias_revision_id":"rev",
    "exact_model_id":"m","route_reason":"why","route":[],"wire":"velmora",
    "maximum_total_attempts":3,"maximum_same_deployment_attempts":2})")
                                .as_object();
  doc["route"] = boost::json::array{json(kRung)};
  return doc;
}

// The minimal document with members replaced or added; a null JSON text
// removes the key.
jsonio::Result<DecisionsAdmission> read_with(std::vector<std::pair<std::string, const char*>> changes) {
  // Each call starts from a fresh document, so changes made for one case do not leak into the
  // next.
  boost::json::object doc = minimal();
  for (const auto& [key, text] : changes) {
    // A null pointer and the text "null" differ: the first erases the key, the second stores a
    // JSON null. The fault table uses both, since a missing key and a null value are separate
    // cases.
    if (text == nullptr) {
      doc.erase(key);
    } else {
      // The text must itself be valid JSON, so a string value needs its own quotes, as in
      // R"("openai")".
      doc[key] = json(text);
    }
  }
  return route_decisions::read_decisions_admission(doc);
}

// The two question members are absent here and read as empty containers. That default covers
// absence alone: an explicit null for either one fails the reading, as the fault table shows.
TEST(DecisionsAdmission, RequiredKeysAloneLeaveNoQuestions) {
  auto a = read_with({});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->request_id, "r1");
  EXPECT_EQ(a->alias, "fast");
  EXPECT_EQ(a->alias_revision_id, "rev");
  EXPECT_EQ(a->exact_model_id, "m");
  EXPECT_EQ(a->route_reason, "why");
  ASSERT_EQ(a->route.size(), 1u);
  EXPECT_EQ(a->route[0].dialect, "quillet_velmora");
  EXPECT_EQ(a->wire, DecisionWire::velmora);
  EXPECT_TRUE(a->questions.empty());
  EXPECT_TRUE(a->openai_questions.empty());
  EXPECT_EQ(a->maximum_total_attempts, 3u);
  EXPECT_EQ(a->maximum_same_deployment_attempts, 2u);
}

// Admission checks just the outer shape of the questions, an object for one member and an array
// for the other. A choice with array criteria and a bare 7 both pass here; the answer checks are
// what refuse a badly formed question. An unknown key such as billing_modes does not fail the
// reading, and the attempt counts are taken at both ends of the unsigned 32-bit range.
TEST(DecisionsAdmission, QuestionsStayUntypedInDocumentOrder) {
  auto a = read_with({
      {"wire", R"("openai")"},
      // The later ids sort before the earlier ones: order must be the document's.
      {"questions", R"({"q2":{"type":"choice","criteria":["not","an","object"]},"q1":{"type":"noul"},
        "a0":7})"},
      {"openai_questions", R"([{"type":"predicate"},"not an object"])"},
      {"billing_modes", R"(["x"])"},
      {"maximum_total_attempts", "0"},
      {"maximum_same_deployment_attempts", "4294967295"},
  });
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->wire, DecisionWire::openai);
  // The comparison is made on serialized text because equality of two boost::json objects ignores
  // member order, which is the very thing under test.
  EXPECT_EQ(jsonio::compact_json(a->questions),
            R"({"q2":{"type":"choice","criteria":["not","an","object"]},"q1":{"type":"noul"},"a0":7})");
  EXPECT_EQ(jsonio::compact_json(a->openai_questions), R"([{"type":"predicate"},"not an object"])");
  EXPECT_EQ(a->maximum_total_attempts, 0u);
  EXPECT_EQ(a->maximum_same_deployment_attempts, 4294967295u);
  EXPECT_EQ(route_decisions::name(a->wire), "openai");
}

// Each row makes one change to a document that otherwise reads, so that change is the sole cause
// of the failure. Wire names are matched by exact case, and 1.0 is refused as a count although its
// value is whole. 4294967296 and -1 lie one step outside the accepted range.
TEST(DecisionsAdmission, AnyFaultFailsTheWholeReading) {
  const std::vector<std::pair<std::string, const char*>> faults[] = {
      {{"request_id", nullptr}},
      {{"alias", "1"}},
      {{"route_reason", nullptr}},
      {{"route", nullptr}},
      {{"route", R"({"p":1})"}},
      {{"route", R"([{"provider":"p"}])"}},  // a rung that does not read
      {{"wire", nullptr}},
      {{"wire", "null"}},
      {{"wire", R"("Velmora")"}},
      {{"wire", R"("native")"}},
      {{"questions", "null"}},
      {{"questions", "[]"}},
      {{"openai_questions", "null"}},
      {{"openai_questions", "{}"}},
      {{"maximum_total_attempts", "4294967296"}},
      {{"maximum_total_attempts", "-1"}},
      {{"maximum_total_attempts", "1.0"}},
      {{"maximum_same_deployment_attempts", nullptr}},
  };
  for (const auto& changes : faults) {
    // The label is built from the first change, so every row needs at least one.
    std::string what = changes[0].first + "=" + (changes[0].second ? changes[0].second : "(removed)");
    EXPECT_FALSE(read_with(changes).has_value()) << what;
  }
}

TEST(DecisionsAdmission, OnlyAnObjectIsADocument) {
  // Even the eleven values in declared order are no admission.
  const boost::json::value positional = json(std::string(R"(["r1","fast","rev","m","why",[)") + kRung +
                                              R"(],{},"velmora",[],3,2])");
  // The array holds acceptable values for the fields, which leaves its shape as the reason for the
  // refusal: members are found by key and not by position.
  EXPECT_FALSE(route_decisions::read_decisions_admission(positional).has_value());
  EXPECT_FALSE(route_decisions::read_decisions_admission(json("[]")).has_value());
  EXPECT_FALSE(route_decisions::read_decisions_admission(json("null")).has_value());
  EXPECT_FALSE(route_decisions::read_decisions_admission(json(R"("velmora")")).has_value());
}

}  // namespace
