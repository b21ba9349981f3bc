/*
 * Builds the JSON argument sent before an attempt and reads the control plane's reply to it. How
 * much of the last failure is written, and whether the walk's marks go along, depends on the
 * caller's FailureKeys. For a reply that cannot be run, opened_attempt recovers the id of an
 * attempt that may have been opened, even from text the strict parser refused.
 */
#include "waterfall/start_exchange.h"

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/record.h"
#include "jsonio/top_members.h"

namespace waterfall {

namespace {

using boost::json::object;
using boost::json::value;

// Every member is optional, so a reply without an id or a depth still parses and the code using it
// must check for them.
const jsonio::Record<StartResponse> kStartResponse("StartResponse", {
    jsonio::optional("attempt_id", &StartResponse::attempt_id),
    jsonio::optional("route_depth", &StartResponse::route_depth),
    jsonio::optional("exhausted", &StartResponse::exhausted),
    jsonio::optional("failure", &StartResponse::failure),
    jsonio::optional("known_unbilled", &StartResponse::known_unbilled),
});

}  // namespace

object start_failure_json(const errors::Failure& f, FailureKeys keys) {
  object o;
  o["failure_class"] = errors::name(f.failure_class);
  o["safe_message"] = f.safe_message;
  o["retryable_same_deployment"] = f.retryable_same_deployment;
  o["failover_eligible"] = f.failover_eligible;
  // Absent values are written as null, so the set of keys depends only on `keys`.
  o["rejected_parameter"] = f.rejected_parameter ? value(*f.rejected_parameter) : value(nullptr);
  o["provider_detail"] = f.provider_detail ? value(*f.provider_detail) : value(nullptr);
  // one_body stops here with six keys; decision ends with eight and full with nine.
  if (keys == FailureKeys::one_body) return o;
  o["customer_owned"] = f.customer_owned;
  if (keys == FailureKeys::full) {
    o["refusal_reason"] = f.refusal_reason ? value(errors::name(*f.refusal_reason)) : value(nullptr);
  }
  o["retry_after_seconds"] = f.retry_after_seconds ? value(*f.retry_after_seconds) : value(nullptr);
  return o;
}

jsonio::Result<StartResponse> parse_start_response(std::string_view text) {
  return kStartResponse.parse(text);
}

std::optional<std::string> opened_attempt(const jsonio::Result<StartResponse>& reply, std::string_view text) {
  if (reply) {
    if (reply->exhausted || !reply->attempt_id || reply->attempt_id->empty()) return std::nullopt;
    return reply->attempt_id;
  }
  static constexpr std::string_view kKeys[] = {"attempt_id", "exhausted"};
  const std::vector<jsonio::TopMember> found = jsonio::top_members(text, kKeys);
  // Entries are in the order of kKeys, so index 1 is "exhausted". It is tested first because an
  // exhausted reply opened nothing, even if it names an id.
  if (found[1].kind == jsonio::TopMember::Kind::literal && found[1].text == "true") return std::nullopt;
  if (found[0].kind != jsonio::TopMember::Kind::string || found[0].text.empty()) return std::nullopt;
  return found[0].text;
}

std::string start_argument(const StartArgument& a) {
  object o;
  o["request_id"] = a.request_id;
  o["raw_key"] = a.raw_key;
  o["attempt_ordinal"] = a.attempt_ordinal;
  // Null is distinct from 0, which is the first rung.
  o["current_depth"] = a.current_depth ? value(static_cast<std::uint64_t>(*a.current_depth)) : value(nullptr);
  if (a.failure_keys == FailureKeys::full) {
    o["throttle_backoff"] = a.throttle_backoff;
    o["tool_search_round"] = a.tool_search_round;
    o["reasoning_repair"] = a.reasoning_repair;
  }
  o["failure"] = a.failure != nullptr ? value(start_failure_json(*a.failure, a.failure_keys)) : value(nullptr);
  return jsonio::compact_json(o);
}

errors::Failure exhausted_default_failure() {
  return errors::Failure::make(errors::FailureClass::provider_internal,
                               "all exact-model deployments are unavailable");
}

}  // namespace waterfall
