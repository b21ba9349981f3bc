/*
 * Checks the answers of an openai-wire reply against the request's questions and returns the
 * reply's token usage, changing neither document. check_answer_document pairs questions and
 * answers by index and passes choice and score pairs to their validators, which collect the
 * probabilities and test them with the shared arithmetic. The first problem found ends the check.
 * A question that is itself broken gives wire_failure, and a faulty answer gives a malformed
 * failure with its own message. Usage is read last, after the answers have passed.
 */
#include "route_decisions/openai/answers.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jsonio/access.h"
#include "route_decisions/arithmetic.h"
#include "route_decisions/failures.h"

namespace route_decisions::openai {

namespace {

constexpr std::string_view kUsageMessage =
    "decision usage requires nonnegative integer input_tokens and output_tokens within i64";
constexpr std::string_view kTypeMessage = "decision answer type does not match the question";
constexpr std::string_view kLevelsMessage = "decision score probabilities do not match the requested levels";

// T is the success type of the calling function, which cannot be deduced from a message.
template <class T = common::Ok>
Checked<T> fail(std::string_view message) {
  return common::unexpected(malformed(std::string(message)));
}

// False for a missing member as well. Values must pass this test before they reach ChoiceIndex,
// which takes whatever is not a boolean to be a string.
bool choice_kind(const boost::json::value* v) { return v != nullptr && (v->is_string() || v->is_bool()); }

// The allowed choice values by first position, so that matching every
// entry of an answer stays linear in the number of choices.
class ChoiceIndex {
 public:
  // A repeated value keeps its first position. Booleans have slots of their own, so true and the
  // string "true" are different choices.
  void add(const boost::json::value& value, std::size_t position) {
    if (value.is_bool()) {
      std::optional<std::size_t>& slot = value.get_bool() ? true_ : false_;
      if (!slot) slot = position;
    } else {
      strings_.try_emplace(std::string_view(value.get_string()), position);
    }
  }

  // The first position whose value equals `value` (a string or a boolean).
  std::optional<std::size_t> find(const boost::json::value& value) const {
    if (value.is_bool()) return value.get_bool() ? true_ : false_;
    const auto it = strings_.find(std::string_view(value.get_string()));
    if (it == strings_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The keys are views into the question's JSON, which must stay alive and unchanged while the
  // index is used.
  std::unordered_map<std::string_view, std::size_t> strings_;
  std::optional<std::size_t> true_;
  std::optional<std::size_t> false_;
};

// A token count of the details: absent when missing or null.
bool read_detail_count(const boost::json::value* details, std::string_view key,
                       std::optional<std::uint64_t>& out) {
  // When the count is absent, out keeps the value it came with; a count that is negative or not an
  // integer makes the read fail.
  const boost::json::value* v = details ? jsonio::member(*details, key) : nullptr;
  if (v == nullptr || v->is_null()) return true;
  const auto n = integer_literal(v);
  if (!n || *n < 0) return false;
  out = static_cast<std::uint64_t>(*n);
  return true;
}

}  // namespace

// Indexes the question's choices before looking at the answer, so a broken question is reported
// first. Entries may come in any order: each one fills the slot of the choice it names.
Checked<common::Ok> validate_choice(const boost::json::value& question, const boost::json::value& answer) {
  const boost::json::value* choices_value = jsonio::member(question, "choices");
  const boost::json::array* choices = choices_value ? choices_value->if_array() : nullptr;
  if (choices == nullptr) return common::unexpected(wire_failure());
  ChoiceIndex index;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const boost::json::value* value = jsonio::member((*choices)[i], "value");
    if (!choice_kind(value)) return common::unexpected(wire_failure());
    index.add(*value, i);
  }

  const boost::json::value* entries_value = jsonio::member(answer, "probabilities");
  const boost::json::array* entries = entries_value ? entries_value->if_array() : nullptr;
  if (entries == nullptr) return fail("decision omitted its probability list");
  constexpr std::string_view kValuesMessage = "decision probability values do not match the request";
  if (entries->size() != choices->size()) return fail(kValuesMessage);
  // The optional tells a slot not yet filled from one given a probability of 0, which the repeat
  // test needs.
  std::vector<std::optional<double>> given(choices->size());
  for (const boost::json::value& entry : *entries) {
    const boost::json::value* value = jsonio::member(entry, "value");
    if (!choice_kind(value)) return fail("decision probability omitted its value");
    const auto position = index.find(*value);
    if (!position) return fail(kValuesMessage);
    if (given[*position]) return fail("decision probability repeats a value");
    auto p = probability(jsonio::member(entry, "probability"));
    if (!p) return common::unexpected(std::move(p).error());
    given[*position] = *p;
  }
  // As many entries as choices, none repeated: every choice has its value.
  std::vector<double> probabilities;
  // Follows the order of the question's choices, so the position found for the chosen value also
  // indexes this list.
  probabilities.reserve(given.size());
  // No slot can be empty here: with three choices, three entries have each taken a different one
  // of the three positions.
  for (const std::optional<double>& p : given) probabilities.push_back(*p);
  if (auto total = unit_total(probabilities); !total) return total;

  const boost::json::value* choice = jsonio::member(answer, "choice");
  // A missing, null or numeric choice must not reach find, and ends in the same failure as an
  // unknown value.
  const auto chosen = choice_kind(choice) ? index.find(*choice) : std::nullopt;
  if (!chosen) return fail("decision choice is not a requested value");
  // The confidence is tested for its range and not compared with the chosen probability.
  if (!probability(jsonio::member(answer, "confidence"))) return fail(kProbabilityMessage);
  // Allows for rounding: with 0.33, 0.33 and 0.34 the first choice can stand, because 0.335, 0.33
  // and 0.335 lie within half a percent of the stated values and sum to one.
  if (!choice_can_be_highest(*chosen, probabilities)) {
    return fail("decision choice is not a highest-probability value");
  }
  return common::Ok{};
}

// Matches levels by place, unlike choices: entry i must carry the label and the position of level
// i. The probabilities then have to sum to one and agree with the score.
Checked<common::Ok> validate_score(const boost::json::value& question, const boost::json::value& answer) {
  const boost::json::value* levels_value = jsonio::member(question, "levels");
  const boost::json::array* levels = levels_value ? levels_value->if_array() : nullptr;
  if (levels == nullptr) return common::unexpected(wire_failure());
  const auto score = finite_number(jsonio::member(answer, "score"));
  if (!score) return fail("decision score is not finite numeric data");
  if (!probability(jsonio::member(answer, "confidence"))) return fail(kProbabilityMessage);
  const boost::json::value* entries_value = jsonio::member(answer, "probabilities");
  const boost::json::array* entries = entries_value ? entries_value->if_array() : nullptr;
  if (entries == nullptr) return fail("decision omitted its probability list");
  if (entries->size() != levels->size()) return fail(kLevelsMessage);

  std::vector<double> probabilities;
  probabilities.reserve(entries->size());
  // Set from the first entry to 0 or 1, whichever this reply counts from.
  std::int64_t base = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const boost::json::value& entry = (*entries)[i];
    const boost::json::value* label = jsonio::member(entry, "label");
    const boost::json::value* level_label = jsonio::member((*levels)[i], "label");
    if (label == nullptr || level_label == nullptr || *label != *level_label) return fail(kLevelsMessage);
    const auto value = integer_literal(jsonio::member(entry, "value"));
    if (!value) return fail("decision score probability omitted its level value");
    // Positions count from 0 or from 1; comparing the difference avoids
    // overflowing base + i.
    const bool in_place = i == 0 ? (*value == 0 || *value == 1)
                                 : *value >= base && static_cast<std::uint64_t>(*value - base) == i;
    // For three levels, 0, 1, 2 and 1, 2, 3 pass. With 1, 2, 2 the last entry fails, since 2 - 1
    // is 1 and not its index 2.
    if (!in_place) return fail("decision score probability values are not the level positions");
    if (i == 0) base = *value;
    auto p = probability(jsonio::member(entry, "probability"));
    if (!p) return common::unexpected(std::move(p).error());
    probabilities.push_back(*p);
  }
  if (auto total = unit_total(probabilities); !total) return total;
  // The arithmetic counts positions from 0, so a reply counting from 1 has its score moved down.
  // Values 1, 2, 3 with probabilities 0.2, 0.5, 0.3 and score 2.1 give 1.1, which equals 0.5 + 2 *
  // 0.3.
  const double shifted = *score - static_cast<double>(base);
  if (!score_matches_distribution(probabilities, shifted)) {
    // The failure carries the shifted score, so it can be one lower than the number in the reply.
    return common::unexpected(
        score_mismatch("decision score does not match its probabilities", probabilities, shifted));
  }
  return common::Ok{};
}

// Takes the base counts from decision_usage and adds the two cache counts. It does not look at the
// answers, so it can also run on a reply that is later refused.
Checked<events::Usage> openai_decision_usage(const boost::json::value& document) {
  auto usage = decision_usage(document);
  if (!usage) return usage;
  const boost::json::value* details = nullptr;
  if (const boost::json::value* u = jsonio::member(document, "usage")) {
    details = jsonio::member(*u, "input_tokens_details");
    // Details of another kind than an object are treated as missing, not as an error.
    if (details != nullptr && !details->is_object()) details = nullptr;
  }
  if (!read_detail_count(details, "cached_tokens", usage->cached_input_tokens) ||
      !read_detail_count(details, "cache_write_tokens", usage->cache_creation_input_tokens)) {
    return fail<events::Usage>(kUsageMessage);
  }
  // Each count is at most 2^63 - 1, so their sum fits.
  const std::uint64_t cached = usage->cached_input_tokens.value_or(0) +
                               usage->cache_creation_input_tokens.value_or(0);
  // Cached tokens are part of the input: with 100 input tokens, 80 read and 20 written pass, while
  // 80 and 30 make 110 and fail. Relies on decision_usage having set input_tokens when it
  // succeeds.
  if (cached > *usage->input_tokens) return fail<events::Usage>("decision cached token counts exceed its input tokens");
  return usage;
}

Checked<events::Usage> check_answer_document(const boost::json::value& document,
                                             const boost::json::array& questions) {
  const boost::json::value* answers_value = jsonio::member(document, "answers");
  const boost::json::array* answers = answers_value ? answers_value->if_array() : nullptr;
  if (answers == nullptr) return fail<events::Usage>("decision response omitted its answers array");
  // The loop indexes both arrays with the same i, so their sizes must agree first.
  if (answers->size() != questions.size()) {
    return fail<events::Usage>("decision response answer count does not match the request");
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const boost::json::value& question = questions[i];
    const boost::json::value& answer = (*answers)[i];
    const auto question_type = jsonio::string_member(question, "type");
    if (!question_type) return common::unexpected(wire_failure());
    const boost::json::value* answer_name = jsonio::member(answer, "name");
    const boost::json::value* question_name = jsonio::member(question, "name");
    // Names are compared when the answer gives a non-null one and the question has one; otherwise
    // the index alone pairs them.
    if (answer_name != nullptr && !answer_name->is_null() && question_name != nullptr &&
        *answer_name != *question_name) {
      return fail<events::Usage>("decision response question names do not match the request");
    }
    const auto answer_type = jsonio::string_member(answer, "type");
    if (!answer_type) return fail<events::Usage>(kTypeMessage);
    // A refusal is accepted for any type of question, and its remaining members are not read.
    if (*answer_type == "refusal") continue;
    if (*answer_type != *question_type) return fail<events::Usage>(kTypeMessage);
    Checked<common::Ok> checked = common::Ok{};
    if (*question_type == "score") {
      checked = validate_score(question, answer);
    } else if (*question_type == "choice") {
      checked = validate_choice(question, answer);
    } else if (*question_type == "predicate") {
      // A predicate has a single probability, so there is no total to test.
      if (!probability(jsonio::member(answer, "probability"))) return fail<events::Usage>(kProbabilityMessage);
    } else {
      // The answer's type equals the question's here, so an unknown type is the question's fault.
      return common::unexpected(wire_failure());
    }
    if (!checked) return common::unexpected(std::move(checked).error());
  }
  // Bad usage still fails a reply whose answers have all passed.
  return openai_decision_usage(document);
}

}  // namespace route_decisions::openai
