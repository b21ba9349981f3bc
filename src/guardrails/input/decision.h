#pragma once
// The control plane's answer to `guardrail_input_status`: the inspection's
// action and, for "error", the failure to report.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/failure.h"
#include "jsonio/reader.h"

namespace guardrails::input {

enum class InputDecision { Allow, Closed };

enum class InputFailureCode { CaptureUnavailable };

struct InputFailureDetails {
  std::optional<InputFailureCode> code;
  bool operator==(const InputFailureDetails&) const = default;
};

struct InputFailure {
  errors::Failure failure;
  InputFailureDetails details;
  bool operator==(const InputFailure&) const = default;
};

struct Decision {
  std::string action;
  std::optional<InputFailure> failure;
};

// What a gate settles on.
using GateResult = std::variant<InputDecision, InputFailure>;

// An object {"action", "failure"} (a repeated key refused) or the two as an
// array; nothing but white space after it. An action other than "pending",
// "allow", "closed" and "error" is refused; a fault names its member.
jsonio::Result<Decision> parse_decision(std::string_view text);

// Class `unavailable`, "Content inspection is unavailable. Retry later.",
// no code: what stands in whenever no usable verdict exists.
InputFailure inspection_unavailable();

// What a reply's action settles on: none while it is still pending.
std::optional<GateResult> settle_decision(const Decision& decision);

}  // namespace guardrails::input
