// The native decision answer checks: answer documents held against the
// admission's questions, as tables of documents and the body or failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "route_decisions/answers.h"
#include "support/capture_json.h"

namespace {

using testing_support::json;
using errors::FailureClass;
using route_decisions::DecisionsAdmission;

// This is a bare member without braces, to be spliced into a larger document. Its counts are
// non-zero, so rows that test something else do not trip the check for billable usage.
constexpr const char* kUsage = R"("usage":{"input_tokens":12,"output_tokens":3})";

// Just the fields these checks draw on are set: the request id yields the public id, and the alias
// is shown as the model. The questions text must be a JSON object, or as_object throws.
DecisionsAdmission admission(std::string_view questions) {
  DecisionsAdmission a;
  a.request_id = "req-1";
  a.alias = "fast";
  a.questions = json(questions).as_object();
  return a;
}

// For a choice, the criteria's keys are the categories; an answer must name one of them and give
// each a probability.
const char* kYesNo = R"({"q1":{"type":"choice","criteria":{"yes":"approve","no":"reject"}}})";
// For a score, the position in the criteria is the level. The legend and the probabilities are
// therefore keyed "0", "1" and "2", and the expected score is the sum of level times probability.
const char* kLevels = R"({"q1":{"type":"score","criteria":["bad","ok","good"]}})";
const char* kNoul = R"({"q1":{"type":"noul"}})";

// One answer to q1 of `questions`, with the usage above.
std::string one(std::string_view answer) {
  // For the answer X this gives {"answers":{"q1":X},"usage":{...}}. The answer is inserted as raw
  // text, so it may be any JSON value, including one that is not an object.
  return std::string(R"({"answers":{"q1":)") + std::string(answer) + "}," + kUsage + "}";
}

// The body lists answers in the order of the questions, while the legend and probabilities keep
// the order the answer gave them: "2", "0", "1". The score 1.31 differs from the expected 0.3 + 2
// * 0.5 = 1.3 but is still within what rounding allows. The criteria of a noul question are not
// examined, so the 7 does no harm.
TEST(DecisionAnswers, AcceptedAnswersKeepOnlyTheirTypesKeysInQuestionOrder) {
  const DecisionsAdmission a = admission(
      R"({"q1":{"type":"choice","criteria":{"yes":"approve","no":"reject"}},
          "q2":{"type":"score","criteria":["bad","ok","good"]},"q3":{"type":"noul","criteria":7}})");
  // Answers in another order than the questions, with keys that are dropped.
  const char* document = R"({"answers":{
      "q3":{"type":"noul","noul":1,"why":"x"},
      "q2":{"type":"score","score":1.31,"confidence":0.70,"reason":"r",
            "legend":{"2":"good","0":"bad","1":"ok"},"probabilities":{"2":0.5,"0":0.2,"1":0.3}},
      "q1":{"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4},
            "reason":"short"}},
    "usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15},"extra":true})";
  auto r = route_decisions::public_decisions(json(document), a);
  ASSERT_TRUE(r.has_value()) << r.error().safe_message;
  // The id is a function of the request id, so the test computes the same value instead of storing
  // one. The size check pins the form: the prefix and 32 characters.
  const std::string id = encode::stable_public_id("decision", "req-1");
  EXPECT_EQ(id.size(), std::string("decision_").size() + 32);
  EXPECT_EQ(jsonio::compact_json(r->body),
            R"({"id":")" + id + R"(","model":"fast","answers":{)"
            R"("q1":{"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}},)"
            R"("q2":{"type":"score","score":1.31,"confidence":0.7,"legend":{"2":"good","0":"bad","1":"ok"},)"
            R"("probabilities":{"2":0.5,"0":0.2,"1":0.3}},)"
            R"("q3":{"type":"noul","noul":1}},"usage":{"input_tokens":12,"output_tokens":3}})");
  events::Usage expected;
  expected.input_tokens = 12;
  expected.output_tokens = 3;
  EXPECT_EQ(r->usage, expected);
}

// Zero output tokens pass because the input count is not zero; the fault table shows that both at
// zero are refused.
TEST(DecisionAnswers, NoQuestionsTakeAnEmptyAnswersObject) {
  auto r = route_decisions::public_decisions(json(R"({"answers":{},"usage":{"input_tokens":12,"output_tokens":0}})"),
                                             admission("{}"));
  ASSERT_TRUE(r.has_value()) << r.error().safe_message;
  EXPECT_EQ(jsonio::compact_json(r->body.at("answers")), "{}");
  EXPECT_EQ(r->usage.output_tokens, 0u);
  EXPECT_FALSE(r->usage.cached_input_tokens.has_value());
}

TEST(DecisionAnswers, RoundedProbabilitiesAndScoresPass) {
  struct Case {
    const char* questions;
    const char* answer;
  };
  // 0.5 and 0.49 miss one by 0.01, which two-decimal rounding can explain. With 0.5 against 0.5
  // either category may be chosen. Confidence is inclusive at both 0 and 1, and the score of 2 is
  // the exact expectation when the top level holds all the probability.
  const Case cases[] = {
      {kYesNo, R"({"type":"choice","choice":"yes","confidence":1,"probabilities":{"yes":0.5,"no":0.49}})"},
      {kYesNo, R"({"type":"choice","choice":"no","confidence":0,"probabilities":{"no":0.5,"yes":0.5}})"},
      {kLevels, R"({"type":"score","score":1.3,"confidence":0.5,"legend":{"0":"bad","1":"ok","2":"good"},
                   "probabilities":{"0":0.2,"1":0.3,"2":0.5}})"},
      {kLevels, R"({"type":"score","score":2,"confidence":0.5,"legend":{"0":"bad","1":"ok","2":"good"},
                   "probabilities":{"0":0,"1":0,"2":1}})"},
      {kNoul, R"({"type":"noul","noul":0})"},
  };
  for (const Case& c : cases) {
    auto r = route_decisions::public_decisions(json(one(c.answer)), admission(c.questions));
    EXPECT_TRUE(r.has_value()) << c.answer << ": " << (r ? "" : r.error().safe_message);
  }
}

// Each row pins the exact message, and so also which check speaks first when a document has
// several faults. An answer holding nothing but a wrong type reports the type, not its missing
// probabilities.
TEST(DecisionAnswers, FaultsFailTheAttemptWithTheirMessage) {
  constexpr const char* kAnswersObject = "decision response omitted its answers object";
  constexpr const char* kIds = "decision response question IDs do not match the request";
  constexpr const char* kType = "decision answer type does not match the question";
  constexpr const char* kContract = "gateway decision wire contract failed";
  constexpr const char* kProbability =
      "decision probability or confidence must be finite and between zero and one";
  // One message covers both an extra category and a total that cannot reach one. A missing
  // category is different: its value reads as null and fails as kProbability.
  constexpr const char* kKeysOrTotal = "decision probability keys or total do not match the request";
  // Counts must be written as integers. 12.0 and 1e3 have whole values but are refused, as is
  // 2^63, one past the signed 64-bit maximum.
  constexpr const char* kUsageUnread =
      "decision usage requires nonnegative integer input_tokens and output_tokens within i64";
  constexpr const char* kLegend = "decision score legend does not match the requested criteria";
  constexpr const char* kLegendOk = R"("legend":{"0":"bad","1":"ok","2":"good"})";
  // The prefix opens the answer object and leaves it open; each row adds a comma, its remaining
  // members and the closing brace.
  const std::string score_prefix = std::string(R"({"type":"score","confidence":0.5,)") + kLegendOk;
  // The total is exactly one and the expected score is 0 * 0.2 + 1 * 0.3 + 2 * 0.5 = 1.3, so rows
  // using these levels fail for another reason.
  const std::string good_levels = R"("probabilities":{"0":0.2,"1":0.3,"2":0.5})";
  // The detail of a score that does not fit good_levels.
  const auto mismatch = [](std::string_view score) {
    // The envelope comes from the rounding of each probability. In 200ths the lower bounds are 39,
    // 59 and 99, which leaves 3 of 200 to hand out, at most 2 per level. Given to the low levels
    // first the score is 60 + 2 * 99 = 258, or 1.29; given to the high levels first it is 60 + 2 *
    // 101 = 262, or 1.31.
    return "decision score does not match its probability distribution (score=" + std::string(score) +
           ", expected=1.3, probabilities=[0.2,0.3,0.5], rounding_envelope=[1.29,1.31], tolerance=0.000001)";
  };
  struct Case {
    const char* questions;
    std::string document;
    std::string message;
  };
  // In the kContract rows the answer repeats the question's type, so the fault lies in the
  // question: an unknown type, a question that is not an object, or criteria of the wrong shape.
  // Legend values must equal the criteria down to the kind of number, so 1.0 does not stand for 1,
  // and the key "01" does not stand for "1". The score 1.32 is a near miss: rounded to two
  // decimals it stands for at least 1.315, above the envelope's 1.31.
  const Case cases[] = {
      // The document and the ids.
      {kYesNo, "[]", kAnswersObject},
      {kYesNo, std::string("{") + kUsage + "}", kAnswersObject},
      {kYesNo, std::string(R"({"answers":[],)") + kUsage + "}", kAnswersObject},
      {kYesNo, std::string(R"({"answers":{},)") + kUsage + "}", kIds},
      {kYesNo, std::string(R"({"answers":{"q2":{"type":"choice"}},)") + kUsage + "}", kIds},
      {"{}", std::string(R"({"answers":{"q1":{}},)") + kUsage + "}", kIds},
      // Types, and questions outside their format.
      {kYesNo, one(R"({"type":"score"})"), kType},
      {kYesNo, one(R"({"choice":"yes"})"), kType},
      {kYesNo, one(R"("choice")"), kType},
      {R"({"q1":{"type":"Choice","criteria":{}}})", one(R"({"type":"Choice"})"), kContract},
      {R"({"q1":"choice"})", one(R"({"type":"choice"})"), kContract},
      {R"({"q1":{"type":"choice","criteria":["yes","no"]}})", one(R"({"type":"choice"})"), kContract},
      {R"({"q1":{"type":"score","criteria":{"0":"bad"}}})", one(R"({"type":"score"})"), kContract},
      // Choices.
      {kYesNo, one(R"({"type":"choice","choice":"no","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}})"),
       "decision choice is not a highest-probability category"},
      {kYesNo, one(R"({"type":"choice","choice":"Yes","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}})"),
       "decision choice is not a requested category"},
      {kYesNo, one(R"({"type":"choice","choice":true,"confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}})"),
       "decision choice is not a requested category"},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.5,"no":0.48}})"),
       kKeysOrTotal},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.6}})"),
       kProbability},
      {kYesNo,
       one(R"({"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4,"maybe":0}})"),
       kKeysOrTotal},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":0.8,"probabilities":[0.6,0.4]})"),
       "decision omitted its probability object"},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":0.8})"), "decision omitted its probability object"},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":1.5,"probabilities":{"yes":0.6,"no":0.4}})"),
       kProbability},
      {kYesNo, one(R"({"type":"choice","choice":"yes","probabilities":{"yes":0.6,"no":0.4}})"), kProbability},
      // Scores over ["bad","ok","good"].
      {kLevels, one(score_prefix + R"(,"score":1.3,"probabilities":{"0":0.2,"1":0.3,"2":"0.5"}})"), kProbability},
      {kLevels,
       one(R"({"type":"score","score":1.3,"confidence":0.5,"legend":{"1":"ok","0":"bad","2":"good","3":"x"},)" +
           good_levels + "}"),
       kLegend},
      {kLevels,
       one(R"({"type":"score","score":1.3,"confidence":0.5,"legend":{"0":"bad","01":"ok","2":"good"},)" +
           good_levels + "}"),
       kLegend},
      {kLevels,
       one(R"({"type":"score","score":1.3,"confidence":0.5,"legend":{"0":"bad","1":"OK","2":"good"},)" +
           good_levels + "}"),
       kLegend},
      {R"({"q1":{"type":"score","criteria":[1,{"a":[2]}]}})",
       one(R"({"type":"score","score":1,"confidence":0.5,"legend":{"0":1.0,"1":{"a":[2]}},"probabilities":{"0":0,"1":1}})"),
       kLegend},
      {kLevels, one(R"({"type":"score","score":1.3,"confidence":0.5,)" + good_levels + "}"), kLegend},
      {kLevels, one(score_prefix + R"(,"score":"1.3",)" + good_levels + "}"), "decision score is not finite numeric data"},
      {kLevels, one(score_prefix + "," + good_levels + "}"), "decision score is not finite numeric data"},
      {kLevels, one(score_prefix + R"(,"score":2.5,)" + good_levels + "}"),
       mismatch("2.5")},
      {kLevels, one(score_prefix + R"(,"score":-0.01,)" + good_levels + "}"),
       mismatch("-0.01")},
      {kLevels, one(score_prefix + R"(,"score":1.4,)" + good_levels + "}"),
       mismatch("1.4")},
      {kLevels, one(score_prefix + R"(,"score":1.32,)" + good_levels + "}"),
       mismatch("1.32")},
      // Single probabilities.
      {kNoul, one(R"({"type":"noul","noul":"0.3"})"), kProbability},
      {kNoul, one(R"({"type":"noul"})"), kProbability},
      // Usage, read after every answer passed.
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":0,"output_tokens":0}})",
       "decision response reported no billable token usage"},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":12.0,"output_tokens":3}})",
       kUsageUnread},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":-1,"output_tokens":3}})",
       kUsageUnread},
      {kNoul,
       R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":9223372036854775808,"output_tokens":3}})",
       kUsageUnread},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":1e3,"output_tokens":3}})",
       kUsageUnread},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":{"input_tokens":12}})", kUsageUnread},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}},"usage":null})", kUsageUnread},
      {kNoul, R"({"answers":{"q1":{"type":"noul","noul":1}}})", kUsageUnread},
  };
  for (const Case& c : cases) {
    auto r = route_decisions::public_decisions(json(c.document), admission(c.questions));
    // This has to be an assertion that ends the test, because the lines below read the error.
    ASSERT_FALSE(r.has_value()) << c.document;
    EXPECT_EQ(r.error().safe_message, c.message) << c.document;
    // A badly formed question comes from the admission and not from the provider, so it is classed
    // as internal. The other failures blame the response.
    const FailureClass expected_class =
        c.message == kContract ? FailureClass::internal : FailureClass::malformed_response;
    EXPECT_EQ(r.error().failure_class, expected_class) << c.document;
    // Neither another try at the same deployment nor a move to the next one is allowed after these
    // failures, whichever class they have.
    EXPECT_FALSE(r.error().retryable_same_deployment || r.error().failover_eligible) << c.document;
  }
}

// 9223372036854775807 is 2^63 - 1, the last count accepted; the table above refuses the next one.
// The function takes the whole response document and finds the usage member itself, so a document
// that is not an object fails as an error.
TEST(DecisionAnswers, UsageReadsTheLargestCountsWithinI64) {
  auto u = route_decisions::decision_usage(
      json(R"({"usage":{"input_tokens":9223372036854775807,"output_tokens":0}})"));
  ASSERT_TRUE(u.has_value()) << u.error().safe_message;
  EXPECT_EQ(u->input_tokens, 9223372036854775807u);
  EXPECT_EQ(u->output_tokens, 0u);
  EXPECT_FALSE(route_decisions::decision_usage(json("[1]")).has_value());
}

}  // namespace
