#pragma once
// The one failure value every internal operation reports, its classes and
// refusal reasons, their text names, and the constructors shared by all parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace errors {

enum class FailureClass : std::uint8_t {
  invalid_request,
  unsupported_capability,
  authentication,
  authorization,
  quota_exceeded,
  throttled,
  transport,
  timeout,
  provider_authentication,
  provider_not_found,
  provider_quota,
  refusal,
  empty_completion,
  malformed_response,
  provider_internal,
  cancelled,
  guardrail,
  internal,
  unavailable,
};
inline constexpr std::size_t kFailureClassCount = 19;

enum class RefusalReason : std::uint8_t {
  cyber_policy,
  cbrn,
  content_policy,
  recitation,
  data_inspection,
  unspecified,
};
inline constexpr std::size_t kRefusalReasonCount = 6;

std::string_view name(FailureClass c);
std::string_view name(RefusalReason r);
// The phrase used in refusal messages; empty for `unspecified`.
std::string_view phrase(RefusalReason r);
std::optional<FailureClass> failure_class_from_name(std::string_view name);
std::optional<RefusalReason> refusal_reason_from_name(std::string_view name);
// A buffered JSON value holding a name, or (where a reply allows it) the
// number of the class or reason.
std::optional<FailureClass> failure_class_from_json(const boost::json::value& v);
std::optional<RefusalReason> refusal_reason_from_json(const boost::json::value& v);

inline constexpr std::string_view kMalformedBoundaryMessage =
    "provider returned a malformed response; retry the request";

struct PublicError;

struct Failure {
  FailureClass failure_class = FailureClass::internal;
  std::string safe_message;
  bool retryable_same_deployment = false;
  bool failover_eligible = false;
  std::optional<std::string> rejected_parameter;
  std::optional<std::string> provider_detail;
  std::optional<std::uint32_t> retry_after_seconds;
  bool customer_owned = false;
  bool decision_provider_rejected = false;
  std::optional<RefusalReason> refusal_reason;
  std::optional<boost::json::object> rate_limit_headers;
  // Never read from or written to JSON.
  bool encrypted_reasoning_rejected = false;
  // The provider's output broke a rule of the stream the gateway renders
  // (the reasoning carrier's refusal), which the same
  // output breaks again however often it is asked for: shown as 502
  // "invalid_provider_stream" with the refusal's own message, which the
  // boundary keeps. Never read from or written to JSON.
  bool invalid_stream = false;

  static Failure make(FailureClass c, std::string safe_message);
  static Failure empty_completion();
  // The gateway holds as many request bodies, and copies made from them, as
  // it may: retryable, not the provider's fault.
  static Failure over_budget();
  // The carrier's refusal (a 502 "invalid_provider_stream" public error) as
  // the attempt's failure.
  static Failure invalid_provider_stream(const PublicError& refusal);
  static Failure refusal(RefusalReason reason);
  static Failure with_rate_limit_facts(Failure failure,
                                       std::optional<boost::json::object> headers,
                                       std::optional<std::uint32_t> retry_delay);
  // The form in which a failure is settled or shown: provider malformation
  // details are logged and moved out of the client-visible message.
  static Failure boundary(const Failure& failure);

  PublicError public_error() const;

  bool operator==(const Failure&) const = default;
};

// Provider output that breaks the wire contract: malformed_response,
// fail-over eligible (another deployment may answer well), not retryable on
// the same deployment, no other facts.
Failure malformed(std::string safe_message);

// Reads a failure object (or positional array) at the reader's position.
void read_into(jsonio::Reader& r, Failure& out);
void read_into(jsonio::Reader& r, FailureClass& out);
void read_into(jsonio::Reader& r, RefusalReason& out);
// Reads an optional failure from JSON text; null reads as none.
jsonio::Result<std::optional<Failure>> parse_optional_failure(std::string_view text);

}  // namespace errors
