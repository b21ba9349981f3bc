/*
 * Builds failure values and converts their classes and reasons between enum, text and JSON. The
 * name and phrase tables are indexed by enum value, so lookups in both directions depend on their
 * order. The factories start from Failure::make and then set the few fields that differ from the
 * defaults. Before a failure is shown, boundary replaces the message of a malformed response with
 * a fixed one, after logging the original. JSON text is read through one shared field table.
 */
#include "errors/failure.h"

#include <array>

#include "diag/diag.h"
#include "errors/public_error.h"
#include "jsonio/record.h"

namespace errors {

namespace {

// Entries must stand in the order of FailureClass. A missing entry would still compile and leave
// an empty name at the end, so a new class needs its name here, a row in the class table of
// public_error.cpp and a higher kFailureClassCount.
constexpr std::array<std::string_view, kFailureClassCount> kClassNames = {
    "invalid_request",
    "unsupported_capability",
    "authentication",
    "authorization",
    "quota_exceeded",
    "throttled",
    "transport",
    "timeout",
    "provider_authentication",
    "provider_not_found",
    "provider_quota",
    "refusal",
    "empty_completion",
    "malformed_response",
    "provider_internal",
    "cancelled",
    "guardrail",
    "internal",
    "unavailable",
};

// Same order as RefusalReason and as kReasonPhrases below; the three must change together.
constexpr std::array<std::string_view, kRefusalReasonCount> kReasonNames = {
    "cyber_policy", "cbrn", "content_policy", "recitation", "data_inspection", "unspecified",
};

constexpr std::array<std::string_view, kRefusalReasonCount> kReasonPhrases = {
    "cybersecurity policy",
    "biological/chemical safety policy",
    "content policy",
    "recitation of copyrighted material",
    "data inspection",
    "",
};

}  // namespace

std::string_view name(FailureClass c) { return kClassNames[static_cast<std::size_t>(c)]; }
std::string_view name(RefusalReason r) { return kReasonNames[static_cast<std::size_t>(r)]; }
std::string_view phrase(RefusalReason r) { return kReasonPhrases[static_cast<std::size_t>(r)]; }

// The match is exact, and the position found is the enum value: "timeout" stands at index 7, which
// is FailureClass::timeout. An unknown name gives none.
std::optional<FailureClass> failure_class_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == n) return static_cast<FailureClass>(i);
  }
  return std::nullopt;
}

std::optional<RefusalReason> refusal_reason_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == n) return static_cast<RefusalReason>(i);
  }
  return std::nullopt;
}

namespace {
// Shared by both enums: E is the result type and N the number of its values, which bounds numeric
// input. A string is looked up as a name and not as a number, so "7" gives none.
template <class E, std::size_t N>
std::optional<E> enum_from_json(const boost::json::value& v,
                                std::optional<E> (*by_name)(std::string_view)) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    return by_name(std::string_view(s.data(), s.size()));
  }
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. With N =
  // 19, 18 becomes unavailable and 19 gives none; a floating-point 5.0 gives none too.
  if (v.is_uint64() && v.get_uint64() < N) return static_cast<E>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) < N) {
    return static_cast<E>(v.get_int64());
  }
  return std::nullopt;
}
}  // namespace

std::optional<FailureClass> failure_class_from_json(const boost::json::value& v) {
  return enum_from_json<FailureClass, kFailureClassCount>(v, failure_class_from_name);
}

std::optional<RefusalReason> refusal_reason_from_json(const boost::json::value& v) {
  return enum_from_json<RefusalReason, kRefusalReasonCount>(v, refusal_reason_from_name);
}

// invalid_stream stays false, so boundary later moves this message into provider_detail and shows
// the fixed text.
Failure malformed(std::string safe_message) {
  Failure f = Failure::make(FailureClass::malformed_response, std::move(safe_message));
  f.failover_eligible = true;
  return f;
}

// Everything but class and message keeps its default, so both retry flags are false until a caller
// sets them.
Failure Failure::make(FailureClass c, std::string safe_message) {
  Failure f;
  f.failure_class = c;
  f.safe_message = std::move(safe_message);
  return f;
}

// The flags stay false here; the client's retry hint comes from the row for unavailable, a 503
// with 2 seconds.
Failure Failure::over_budget() {
  return make(FailureClass::unavailable, "The gateway is holding as many request bodies as it can. Retry later.");
}

// Just the message is taken from the refusal. The flag makes boundary return this failure
// unchanged and makes public_error choose the status and code.
Failure Failure::invalid_provider_stream(const PublicError& refusal) {
  Failure f = make(FailureClass::malformed_response, refusal.message);
  f.invalid_stream = true;
  return f;
}

Failure Failure::empty_completion() {
  Failure f = make(FailureClass::empty_completion,
                   "the model ended its turn without producing any output; adjust the request "
                   "(for example, end the conversation on a user turn or ask for a text answer) "
                   "and resend");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  return f;
}

Failure Failure::refusal(RefusalReason reason) {
  std::string message = "provider refused the request";
  // cbrn gives "provider refused the request: biological/chemical safety policy". The phrase for
  // unspecified is empty, so skipping it avoids a dangling colon.
  if (reason != RefusalReason::unspecified) {
    message += ": ";
    message += phrase(reason);
  }
  Failure f = make(FailureClass::refusal, std::move(message));
  f.refusal_reason = reason;
  return f;
}

Failure Failure::with_rate_limit_facts(Failure failure, std::optional<boost::json::object> headers,
                                       std::optional<std::uint32_t> retry_delay) {
  // The headers are replaced whatever the class, and passing none clears earlier ones.
  failure.rate_limit_headers = std::move(headers);
  // A delay already known wins: a throttled failure holding 10 keeps 10 when retry_delay is 30.
  // Other classes ignore the delay.
  if (failure.failure_class == FailureClass::throttled && !failure.retry_after_seconds) {
    failure.retry_after_seconds = retry_delay;
  }
  return failure;
}

Failure Failure::boundary(const Failure& failure) {
  // The message comparison makes a second call harmless: a failure already converted is returned
  // as it is, so it is not logged twice and provider_detail is not overwritten with the fixed
  // text.
  if (failure.failure_class != FailureClass::malformed_response || failure.invalid_stream ||
      failure.safe_message == kMalformedBoundaryMessage) {
    return failure;
  }
  boost::json::object line;
  line["event"] = "malformed_response_boundary";
  line["reason"] = failure.safe_message;
  diag::emit(line);
  // Built afresh, so fields not copied below, such as rate_limit_headers, return to their
  // defaults.
  Failure out = make(FailureClass::malformed_response, std::string(kMalformedBoundaryMessage));
  out.provider_detail = failure.safe_message;
  out.retryable_same_deployment = failure.retryable_same_deployment;
  out.failover_eligible = failure.failover_eligible;
  return out;
}

void read_into(jsonio::Reader& r, FailureClass& out) {
  std::string s = r.read_string("a failure class name");
  auto c = failure_class_from_name(s);
  // Names alone are accepted here, unlike in failure_class_from_json. The dereference below relies
  // on r.fail not returning.
  if (!c) r.fail("unknown failure class");
  out = *c;
}

void read_into(jsonio::Reader& r, RefusalReason& out) {
  std::string s = r.read_string("a refusal reason name");
  auto c = refusal_reason_from_name(s);
  if (!c) r.fail("unknown refusal reason");
  out = *c;
}

namespace {
// The table is built on the first call and shared afterwards; C++ makes that initialization happen
// once even with several threads.
const jsonio::Record<Failure>& failure_record() {
  static const jsonio::Record<Failure> record(
      "Failure",
      {
          jsonio::required("failure_class", &Failure::failure_class),
          jsonio::required("safe_message", &Failure::safe_message),
          jsonio::optional("retryable_same_deployment", &Failure::retryable_same_deployment),
          jsonio::optional("failover_eligible", &Failure::failover_eligible),
          jsonio::optional("rejected_parameter", &Failure::rejected_parameter),
          jsonio::optional("provider_detail", &Failure::provider_detail),
          jsonio::optional("retry_after_seconds", &Failure::retry_after_seconds),
          jsonio::optional("customer_owned", &Failure::customer_owned),
          jsonio::optional("decision_provider_rejected", &Failure::decision_provider_rejected),
          jsonio::optional("refusal_reason", &Failure::refusal_reason),
          jsonio::optional("rate_limit_headers", &Failure::rate_limit_headers),
      });
  return record;
}
}  // namespace

void read_into(jsonio::Reader& r, Failure& out) { failure_record().read(r, out); }

// Two levels of absence: an error in the Result means the text could not be read, while a
// successful empty optional means it held null.
jsonio::Result<std::optional<Failure>> parse_optional_failure(std::string_view text) {
  return jsonio::read_text<std::optional<Failure>>(
      text, [](jsonio::Reader& r, std::optional<Failure>& out) { jsonio::read_into(r, out); });
}

}  // namespace errors
