#include "guardrails/input/decision.h"

#include <boost/json/value.hpp>

#include "jsonio/value_reader.h"

namespace guardrails::input {

namespace {

jsonio::Error error(std::string message) { return jsonio::Error{std::move(message), 0, 0}; }

jsonio::Result<InputFailureDetails> read_details(const boost::json::value& v) {
  const boost::json::value* code = nullptr;
  if (const boost::json::object* o = v.if_object()) {
    code = o->if_contains("code");
  } else if (const boost::json::array* a = v.if_array()) {
    if (a->size() != 1) return common::unexpected(error("invalid length, expected 1 element"));
    code = &(*a)[0];
  } else {
    return common::unexpected(error("invalid type, expected struct InputFailureDetails"));
  }
  InputFailureDetails out;
  if (code == nullptr || code->is_null()) return out;
  if (code->is_string() && code->get_string() == "capture_unavailable") {
    out.code = InputFailureCode::CaptureUnavailable;
    return out;
  }
  return common::unexpected(error("unknown variant, expected `capture_unavailable`"));
}

jsonio::Result<std::optional<InputFailure>> read_failure(const boost::json::value& v) {
  if (v.is_null()) return std::optional<InputFailure>();
  if (!v.is_object()) return common::unexpected(error("invalid type, expected struct InputFailure"));
  InputFailure out;
  if (const boost::json::value* details = v.get_object().if_contains("safe_details")) {
    auto read = read_details(*details);
    if (!read) {
      read.error().within_key("safe_details");
      return common::unexpected(std::move(read).error());
    }
    out.details = *read;
  }
  auto failure = jsonio::read_value<errors::Failure>(
      v, [](jsonio::Reader& r, errors::Failure& f) { errors::read_into(r, f); });
  if (!failure) return common::unexpected(failure.error());
  out.failure = std::move(*failure);
  return std::optional<InputFailure>(std::move(out));
}

}  // namespace

jsonio::Result<Decision> parse_decision(std::string_view text) {
  auto parsed = jsonio::parse(text, jsonio::ParseOptions{.reject_duplicate_keys = true});
  if (!parsed) return common::unexpected(parsed.error());
  const boost::json::value* action = nullptr;
  const boost::json::value* failure = nullptr;
  if (const boost::json::object* o = parsed->if_object()) {
    action = o->if_contains("action");
    failure = o->if_contains("failure");
  } else if (const boost::json::array* a = parsed->if_array()) {
    if (a->size() != 2) return common::unexpected(error("invalid length, expected 2 elements"));
    action = &(*a)[0];
    failure = &(*a)[1];
  } else {
    return common::unexpected(error("invalid type, expected struct Decision"));
  }
  auto in_action = [](std::string message) {
    jsonio::Error e = error(std::move(message));
    e.within_key("action");
    return common::unexpected(std::move(e));
  };
  if (action == nullptr) return in_action("missing field `action`");
  if (!action->is_string()) return in_action("invalid type, expected a string");
  const std::string_view name = action->get_string();
  if (name != "pending" && name != "allow" && name != "closed" && name != "error") {
    return in_action("unknown variant, expected one of `pending`, `allow`, `closed`, `error`");
  }
  Decision out;
  out.action = std::string(name);
  if (failure != nullptr) {
    auto read = read_failure(*failure);
    if (!read) {
      read.error().within_key("failure");
      return common::unexpected(std::move(read).error());
    }
    out.failure = std::move(*read);
  }
  return out;
}

InputFailure inspection_unavailable() {
  return InputFailure{errors::Failure::make(errors::FailureClass::unavailable,
                                            "Content inspection is unavailable. Retry later."),
                      {}};
}

std::optional<GateResult> settle_decision(const Decision& decision) {
  if (decision.action == "pending") return std::nullopt;
  if (decision.action == "allow") return GateResult(InputDecision::Allow);
  if (decision.action == "closed") return GateResult(InputDecision::Closed);
  if (decision.action == "error" && decision.failure) return GateResult(*decision.failure);
  return GateResult(inspection_unavailable());
}

}  // namespace guardrails::input
