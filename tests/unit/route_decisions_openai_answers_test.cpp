// The OpenAI-wire decision answer checks: answer documents held against the
// admission's OpenAI questions, as tables of documents and the usage or
// failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "jsonio/reader.h"
#include "support/capture_json.h"
#include "route_decisions/openai/answers.h"

namespace {

using testing_support::json;
using errors::FailureClass;

constexpr const char* kUsage = R"("usage":{"input_tokens":40,"output_tokens":9})";
constexpr const char* kYesNo = R"([{"type":"choice","name":"approve","choices":[{"value":"yes"},{"value":"no"}]}])";
constexpr const char* kTrueFalse = R"([{"type":"choice","choices":[{"value":true},{"value":false}]}])";
constexpr const char* kLevels = R"([{"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]}])";
constexpr const char* kPredicate = R"([{"type":"predicate"}])";

// One answer with the usage above.
std::string one(std::string_view answer) {
  return std::string(R"({"answers":[)") + std::string(answer) + "]," + kUsage + "}";
}

// Score entries with the given positions and the probabilities 0.2, 0.3, 0.5.
std::string score_entries(int v0, int v1, int v2) {
  return R"([{"label":"low","value":)" + std::to_string(v0) + R"(,"probability":0.2},{"label":"mid","value":)" +
         std::to_string(v1) + R"(,"probability":0.3},{"label":"high","value":)" + std::to_string(v2) +
         R"(,"probability":0.5}])";
}

auto check(std::string_view questions, std::string_view document) {
  const boost::json::value q = json(questions);
  return route_decisions::openai::check_answer_document(json(document), q.as_array());
}

TEST(OpenAiDecisionAnswers, WorkedExampleReadsItsCachedTokens) {
  const char* questions =
      R"([{"type":"choice","name":"approve","choices":[{"value":"yes"},{"value":"no"}]},
          {"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]}])";
  const char* document =
      R"({"answers":[{"type":"choice","name":"approve","choice":"yes","confidence":0.9,
          "probabilities":[{"value":"yes","probability":0.7},{"value":"no","probability":0.3}]},
        {"type":"score","score":1.3,"confidence":0.6,"probabilities":[{"label":"low","value":0,"probability":0.2},
          {"label":"mid","value":1,"probability":0.3},{"label":"high","value":2,"probability":0.5}]}],
        "usage":{"input_tokens":40,"output_tokens":9,"input_tokens_details":{"cached_tokens":32}}})";
  auto u = check(questions, document);
  ASSERT_TRUE(u.has_value()) << u.error().safe_message;
  events::Usage expected;
  expected.input_tokens = 40;
  expected.output_tokens = 9;
  expected.cached_input_tokens = 32;
  EXPECT_EQ(*u, expected);
}

TEST(OpenAiDecisionAnswers, AcceptedAnswers) {
  struct Case {
    const char* questions;
    std::string document;
  };
  const Case cases[] = {
      {"[]", std::string(R"({"answers":[],)") + kUsage + "}"},
      // A refusal stands for any question, whatever else it carries.
      {kLevels, one(R"({"type":"refusal","score":"x","probabilities":7})")},
      {kYesNo, one(R"({"type":"refusal","name":"approve"})")},
      {kYesNo, one(R"({"type":"refusal","name":null})")},
      // Entries in any order; a null answer name is no name.
      {kYesNo, one(R"({"type":"choice","name":null,"choice":"yes","confidence":0.9,
                       "probabilities":[{"value":"no","probability":0.3},{"value":"yes","probability":0.7}]})")},
      {kTrueFalse, one(R"({"type":"choice","choice":true,"confidence":0.5,
                           "probabilities":[{"value":false,"probability":0.49},{"value":true,"probability":0.5}]})")},
      // Positions counted from 1 shift the score: 2.3 - 1 is the expected 1.3.
      {kLevels, one(R"({"type":"score","score":2.3,"confidence":0.6,"probabilities":)" + score_entries(1, 2, 3) + "}")},
      {kLevels, one(R"({"type":"score","score":1.31,"confidence":0.6,"probabilities":)" + score_entries(0, 1, 2) + "}")},
      {kPredicate, one(R"({"type":"predicate","probability":0.25})")},
  };
  for (const Case& c : cases) {
    auto u = check(c.questions, c.document);
    EXPECT_TRUE(u.has_value()) << c.document << ": " << (u ? "" : u.error().safe_message);
  }
}

TEST(OpenAiDecisionAnswers, FaultsFailTheAttemptWithTheirMessage) {
  constexpr const char* kContract = "gateway decision wire contract failed";
  constexpr const char* kType = "decision answer type does not match the question";
  constexpr const char* kProbability =
      "decision probability or confidence must be finite and between zero and one";
  constexpr const char* kValues = "decision probability values do not match the request";
  constexpr const char* kLevelsDiffer = "decision score probabilities do not match the requested levels";
  constexpr const char* kPositions = "decision score probability values are not the level positions";
  constexpr const char* kSum = "decision probabilities do not sum to one";
  const std::string choice_head = R"({"type":"choice","choice":"yes","confidence":0.9,"probabilities":)";
  const std::string score_head = R"({"type":"score","score":1.3,"confidence":0.6,"probabilities":)";
  struct Case {
    const char* questions;
    std::string document;
    std::string message;
  };
  const Case cases[] = {
      // The document.
      {kYesNo, "[]", "decision response omitted its answers array"},
      {kYesNo, std::string(R"({"answers":{},)") + kUsage + "}", "decision response omitted its answers array"},
      {kYesNo, std::string(R"({"answers":[],)") + kUsage + "}",
       "decision response answer count does not match the request"},
      // Names and types.
      {kYesNo, one(R"({"type":"refusal","name":"deny"})"), "decision response question names do not match the request"},
      {kYesNo, one(R"("choice")"), kType},
      {kYesNo, one(R"({"name":"approve"})"), kType},
      {kYesNo, one(R"({"type":"score"})"), kType},
      {R"([{"choices":[]}])", one(R"({"type":"refusal"})"), kContract},
      {R"(["choice"])", one(R"({"type":"refusal"})"), kContract},
      {R"([{"type":"rank"}])", one(R"({"type":"rank"})"), kContract},
      // Choices.
      {R"([{"type":"choice"}])", one(R"({"type":"choice"})"), kContract},
      {R"([{"type":"choice","choices":[{"value":1}]}])", one(R"({"type":"choice"})"), kContract},
      {R"([{"type":"choice","choices":["yes"]}])", one(R"({"type":"choice"})"), kContract},
      {kYesNo, one(R"({"type":"choice","choice":"yes","confidence":0.9})"), "decision omitted its probability list"},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":1}]})"), kValues},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":0.7},{"probability":0.3}]})"),
       "decision probability omitted its value"},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":0.7},{"value":"maybe","probability":0.3}]})"),
       kValues},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":0.7},{"value":"yes","probability":0.3}]})"),
       "decision probability repeats a value"},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":"0.7"},{"value":"no","probability":0.3}]})"),
       kProbability},
      {kYesNo, one(choice_head + R"([{"value":"yes","probability":0.5},{"value":"no","probability":0.48}]})"), kSum},
      {kYesNo,
       one(R"({"type":"choice","choice":true,"confidence":0.9,"probabilities":[{"value":"yes","probability":0.7},{"value":"no","probability":0.3}]})"),
       "decision choice is not a requested value"},
      {kYesNo,
       one(R"({"type":"choice","choice":"yes","probabilities":[{"value":"yes","probability":0.7},{"value":"no","probability":0.3}]})"),
       kProbability},
      {kYesNo,
       one(R"({"type":"choice","choice":"no","confidence":0.9,"probabilities":[{"value":"yes","probability":0.7},{"value":"no","probability":0.3}]})"),
       "decision choice is not a highest-probability value"},
      {R"([{"type":"choice","choices":[]}])", one(R"({"type":"choice","choice":"yes","probabilities":[]})"), kSum},
      // Scores over low, mid, high.
      {R"([{"type":"score","levels":{}}])", one(R"({"type":"score"})"), kContract},
      {kLevels, one(R"({"type":"score","score":"1.3","confidence":0.6,"probabilities":[]})"),
       "decision score is not finite numeric data"},
      {kLevels, one(R"({"type":"score","score":1.3,"probabilities":[]})"), kProbability},
      {kLevels, one(R"({"type":"score","score":1.3,"confidence":0.6})"), "decision omitted its probability list"},
      {kLevels, one(score_head + R"([]})"), kLevelsDiffer},
      {kLevels,
       one(score_head + R"([{"label":"low","value":0,"probability":0.2},{"label":"MID","value":1,"probability":0.3},
                           {"label":"high","value":2,"probability":0.5}]})"),
       kLevelsDiffer},
      {R"([{"type":"score","levels":[{"label":"low"},{},{"label":"high"}]}])",
       one(score_head + score_entries(0, 1, 2) + "}"), kLevelsDiffer},
      {kLevels,
       one(score_head + R"([{"label":"low","value":1.0,"probability":0.2},{"label":"mid","value":2,"probability":0.3},
                           {"label":"high","value":3,"probability":0.5}]})"),
       "decision score probability omitted its level value"},
      {kLevels,
       one(score_head + R"([{"label":"low","value":0,"probability":0.2},{"label":"mid","probability":0.3},
                           {"label":"high","value":2,"probability":0.5}]})"),
       "decision score probability omitted its level value"},
      {kLevels, one(score_head + score_entries(2, 3, 4) + "}"), kPositions},
      {kLevels, one(score_head + score_entries(0, 2, 3) + "}"), kPositions},
      {kLevels,
       one(score_head + R"([{"label":"low","value":1,"probability":0.2},
                           {"label":"mid","value":-9223372036854775808,"probability":0.3},
                           {"label":"high","value":3,"probability":0.5}]})"),
       kPositions},
      {kLevels,
       one(R"({"type":"score","score":2.3,"confidence":0.6,"probabilities":)" + score_entries(0, 1, 2) + "}"),
       "decision score does not match its probabilities (score=2.3, expected=1.3, probabilities=[0.2,0.3,0.5], "
       "rounding_envelope=[1.29,1.31], tolerance=0.000001)"},
      {R"([{"type":"score","levels":[]}])", one(R"({"type":"score","score":0,"confidence":0.6,"probabilities":[]})"),
       kSum},
      // Predicates.
      {kPredicate, one(R"({"type":"predicate"})"), kProbability},
      {kPredicate, one(R"({"type":"predicate","probability":-0.1})"), kProbability},
  };
  for (const Case& c : cases) {
    auto u = check(c.questions, c.document);
    ASSERT_FALSE(u.has_value()) << c.document;
    EXPECT_EQ(u.error().safe_message, c.message) << c.document;
    const FailureClass expected_class =
        c.message == kContract ? FailureClass::internal : FailureClass::malformed_response;
    EXPECT_EQ(u.error().failure_class, expected_class) << c.document;
  }
}

TEST(OpenAiDecisionAnswers, UsageDetailsMayNotExceedTheInput) {
  constexpr const char* kUnread =
      "decision usage requires nonnegative integer input_tokens and output_tokens within i64";
  struct Case {
    const char* usage;
    std::optional<std::uint64_t> cached;
    std::optional<std::uint64_t> written;
    const char* message;  // null when the usage reads
  };
  const Case cases[] = {
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":60,"cache_write_tokens":40}})",
       60, 40, nullptr},
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":null}})", {}, {}, nullptr},
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":"none"})", {}, {}, nullptr},
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":60,"cache_write_tokens":41}})",
       {}, {}, "decision cached token counts exceed its input tokens"},
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":-1}})", {}, {}, kUnread},
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cache_write_tokens":1.0}})", {}, {}, kUnread},
      {R"({"input_tokens":9223372036854775807,"output_tokens":5,"input_tokens_details":
          {"cached_tokens":9223372036854775807,"cache_write_tokens":9223372036854775807}})",
       {}, {}, "decision cached token counts exceed its input tokens"},
      {R"({"input_tokens":0,"output_tokens":0,"input_tokens_details":{"cached_tokens":-1}})", {}, {},
       "decision response reported no billable token usage"},
  };
  for (const Case& c : cases) {
    auto u = route_decisions::openai::openai_decision_usage(json(std::string(R"({"usage":)") + c.usage + "}"));
    if (c.message == nullptr) {
      ASSERT_TRUE(u.has_value()) << c.usage << ": " << u.error().safe_message;
      EXPECT_EQ(u->cached_input_tokens, c.cached) << c.usage;
      EXPECT_EQ(u->cache_creation_input_tokens, c.written) << c.usage;
      EXPECT_FALSE(u->cache_creation_1h_input_tokens.has_value());
    } else {
      ASSERT_FALSE(u.has_value()) << c.usage;
      EXPECT_EQ(u.error().safe_message, c.message) << c.usage;
    }
  }
}

}  // namespace
