#include "route_decisions/answers.h"

#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "encode/public_id.h"
#include "jsonio/access.h"
#include "route_decisions/arithmetic.h"
#include "route_decisions/failures.h"

namespace route_decisions {

namespace {

constexpr std::string_view kUsageMessage =
    "decision usage requires nonnegative integer input_tokens and output_tokens within i64";

template <class T>
Checked<T> fail(std::string_view message) {
  return common::unexpected(malformed(std::string(message)));
}

template <class T>
Checked<T> contract_broken() {
  return common::unexpected(wire_failure());
}

// The level position a legend key names: decimal digits without leading
// zeros, below `levels`.
std::optional<std::size_t> level_position(std::string_view key, std::size_t levels) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::size_t position = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), position);
  if (ec != std::errc() || end != key.data() + key.size() || position >= levels) {
    return std::nullopt;
  }
  return position;
}

// Moves `key` of the provider's answer into the rebuilt one; the checks have
// already found every returned key present.
void carry(boost::json::object& to, boost::json::object& from, std::string_view key) {
  to.emplace(key, std::move(from.at(key)));
}

Checked<common::Ok> check_choice(const boost::json::object& question,
                                 const boost::json::object& answer) {
  const boost::json::object* criteria = nullptr;
  if (const boost::json::value* c = jsonio::member(question, "criteria")) criteria = c->if_object();
  if (criteria == nullptr) return contract_broken<common::Ok>();
  std::vector<std::string> categories;
  categories.reserve(criteria->size());
  for (const auto& entry : *criteria) categories.emplace_back(entry.key());

  auto probabilities = distribution(jsonio::member(answer, "probabilities"), categories);
  if (!probabilities) return common::unexpected(std::move(probabilities).error());
  const auto choice = jsonio::string_member(answer, "choice");
  std::size_t chosen = categories.size();
  if (choice) {
    for (std::size_t i = 0; i < categories.size() && chosen == categories.size(); ++i) {
      if (categories[i] == *choice) chosen = i;
    }
  }
  if (chosen == categories.size()) return fail<common::Ok>("decision choice is not a requested category");
  if (!probability(jsonio::member(answer, "confidence"))) return fail<common::Ok>(kProbabilityMessage);
  if (!choice_can_be_highest(chosen, *probabilities)) {
    return fail<common::Ok>("decision choice is not a highest-probability category");
  }
  return common::Ok{};
}

Checked<common::Ok> check_score(const boost::json::object& question,
                                const boost::json::object& answer) {
  const boost::json::array* criteria = nullptr;
  if (const boost::json::value* c = jsonio::member(question, "criteria")) criteria = c->if_array();
  if (criteria == nullptr) return contract_broken<common::Ok>();
  const std::size_t n = criteria->size();

  const boost::json::value* legend_value = jsonio::member(answer, "legend");
  const boost::json::object* legend = legend_value ? legend_value->if_object() : nullptr;
  bool legend_matches = legend != nullptr && legend->size() == n;
  if (legend_matches) {
    for (const auto& entry : *legend) {
      const auto position = level_position(entry.key(), n);
      if (!position || entry.value() != (*criteria)[*position]) {
        legend_matches = false;
        break;
      }
    }
  }
  if (!legend_matches) return fail<common::Ok>("decision score legend does not match the requested criteria");

  std::vector<std::string> levels;
  levels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) levels.push_back(std::to_string(i));
  auto probabilities = distribution(jsonio::member(answer, "probabilities"), levels);
  if (!probabilities) return common::unexpected(std::move(probabilities).error());
  if (!probability(jsonio::member(answer, "confidence"))) return fail<common::Ok>(kProbabilityMessage);
  const auto score = finite_number(jsonio::member(answer, "score"));
  if (!score) return fail<common::Ok>("decision score is not finite numeric data");

  constexpr std::string_view kMismatch = "decision score does not match its probability distribution";
  const double top = n == 0 ? 0.0 : static_cast<double>(n - 1);
  if (*score < 0 || *score > top || !score_matches_distribution(*probabilities, *score)) {
    return common::unexpected(score_mismatch(kMismatch, *probabilities, *score));
  }
  return common::Ok{};
}

}  // namespace

std::optional<std::int64_t> integer_literal(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

Checked<std::vector<double>> distribution(const boost::json::value* value,
                                          const std::vector<std::string>& categories) {
  const boost::json::object* object = value ? value->if_object() : nullptr;
  if (object == nullptr) return fail<std::vector<double>>("decision omitted its probability object");
  std::vector<double> out;
  out.reserve(categories.size());
  for (const std::string& category : categories) {
    auto p = probability(object->if_contains(category));
    if (!p) return common::unexpected(std::move(p).error());
    out.push_back(*p);
  }
  constexpr std::string_view kKeysOrTotal = "decision probability keys or total do not match the request";
  if (object->size() != categories.size() || !sums_to_one(out)) {
    return fail<std::vector<double>>(kKeysOrTotal);
  }
  return out;
}

Checked<events::Usage> decision_usage(const boost::json::value& document) {
  const boost::json::value* usage = jsonio::member(document, "usage");
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  if (usage != nullptr) {
    input = integer_literal(jsonio::member(*usage, "input_tokens"));
    output = integer_literal(jsonio::member(*usage, "output_tokens"));
  }
  if (!input || *input < 0 || !output || *output < 0) return fail<events::Usage>(kUsageMessage);
  if (*input == 0 && *output == 0) {
    return fail<events::Usage>("decision response reported no billable token usage");
  }
  events::Usage out;
  out.input_tokens = static_cast<std::uint64_t>(*input);
  out.output_tokens = static_cast<std::uint64_t>(*output);
  return out;
}

Checked<PublicDecisions> public_decisions(boost::json::value document,
                                          const DecisionsAdmission& admission) {
  boost::json::object* answers = nullptr;
  if (boost::json::object* doc = document.if_object()) {
    if (boost::json::value* a = doc->if_contains("answers")) answers = a->if_object();
  }
  if (answers == nullptr) return fail<PublicDecisions>("decision response omitted its answers object");
  bool ids_match = answers->size() == admission.questions.size();
  for (auto it = answers->begin(); ids_match && it != answers->end(); ++it) {
    ids_match = admission.questions.contains(it->key());
  }
  if (!ids_match) return fail<PublicDecisions>("decision response question IDs do not match the request");

  boost::json::object out_answers;
  out_answers.reserve(admission.questions.size());
  for (const auto& [id, question_value] : admission.questions) {
    const boost::json::object* question = question_value.if_object();
    const auto type = question ? jsonio::string_member(*question, "type") : std::nullopt;
    if (!type) return contract_broken<PublicDecisions>();
    boost::json::object* answer = answers->at(id).if_object();
    if (answer == nullptr || jsonio::string_member(*answer, "type") != type) {
      return fail<PublicDecisions>("decision answer type does not match the question");
    }
    boost::json::object rebuilt;
    rebuilt.emplace("type", *type);
    if (*type == "choice") {
      if (auto checked = check_choice(*question, *answer); !checked) {
        return common::unexpected(std::move(checked).error());
      }
      for (std::string_view key : {"choice", "confidence", "probabilities"}) carry(rebuilt, *answer, key);
    } else if (*type == "score") {
      if (auto checked = check_score(*question, *answer); !checked) {
        return common::unexpected(std::move(checked).error());
      }
      for (std::string_view key : {"score", "confidence", "legend", "probabilities"}) {
        carry(rebuilt, *answer, key);
      }
    } else if (*type == "noul") {
      if (!probability(answer->if_contains("noul"))) return fail<PublicDecisions>(kProbabilityMessage);
      carry(rebuilt, *answer, "noul");
    } else {
      return contract_broken<PublicDecisions>();
    }
    out_answers.emplace(id, std::move(rebuilt));
  }

  auto usage = decision_usage(document);
  if (!usage) return common::unexpected(std::move(usage).error());
  PublicDecisions out;
  out.usage = *usage;
  out.body.reserve(4);
  out.body.emplace("id", encode::stable_public_id("decision", admission.request_id));
  out.body.emplace("model", admission.alias);
  out.body.emplace("answers", std::move(out_answers));
  boost::json::object usage_body;
  usage_body.emplace("input_tokens", *usage->input_tokens);
  usage_body.emplace("output_tokens", *usage->output_tokens);
  out.body.emplace("usage", std::move(usage_body));
  return out;
}

}  // namespace route_decisions
