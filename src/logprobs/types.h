#pragma once
// Chat log probabilities of one choice: the values read from a provider chunk
// or body, their streamed deltas, and their JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace logprobs {

struct LogprobCandidate {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;

  bool operator==(const LogprobCandidate&) const = default;
};

struct TokenLogprob {
  std::string token;
  std::vector<LogprobCandidate> top_logprobs;  // at most 20, provider order
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;

  bool operator==(const TokenLogprob&) const = default;
};

struct ChoiceLogprobs {
  std::optional<std::vector<TokenLogprob>> content;
  std::optional<std::vector<TokenLogprob>> refusal;

  bool operator==(const ChoiceLogprobs&) const = default;
};

struct ChoiceLogprobsDelta {
  // None when the provider sent `logprobs` as null.
  std::optional<ChoiceLogprobs> logprobs;
  std::uint32_t choice_index = 0;

  // Estimated bytes held, for retention budgets; saturates instead of
  // wrapping.
  std::uint64_t retained_bytes() const;

  bool operator==(const ChoiceLogprobsDelta&) const = default;
};

// {"content":[…]|null,"refusal":[…]|null}; tokens as
// {"token","logprob","bytes","top_logprobs"}, candidates as
// {"token","logprob","bytes"}.
boost::json::value to_json(const ChoiceLogprobs& value);

}  // namespace logprobs
