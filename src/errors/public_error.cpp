/*
 * Turns internal failures into the status, code and message a client sees, and renders and reads
 * back that form. Failure::public_error checks two special flags first and otherwise takes a row
 * from a table indexed by failure class, which it then adjusts for a few classes.
 * PublicError::json_body gives the nested body for clients, while error_payload writes a flat text
 * whose keys parse_public_error also reads.
 */
#include "errors/public_error.h"

#include <array>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/record.h"

namespace errors {

// Used for customer-owned failures and for parsed text without an error_type. A
// default-constructed PublicError does not get it; its error_type is empty.
std::string_view default_error_type() { return "invalid_request_error"; }

// param, retry_after_seconds and refusal_reason stay unset and known_unbilled stays false; callers
// add them afterwards.
PublicError PublicError::make(std::uint16_t status, std::string code, std::string message,
                              std::string error_type) {
  PublicError e;
  e.status_code = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.error_type = std::move(error_type);
  return e;
}

// The message is fixed and takes no argument, so nothing about the cause reaches the client
// through it.
PublicError PublicError::internal_error() {
  return make(500, "internal_error", std::string(kInternalErrorMessage), "api_error");
}

PublicError PublicError::request_too_large() {
  return make(413, "request_too_large",
              "Request body exceeds the gateway limit. Reduce the request size and resend.",
              "invalid_request_error");
}

PublicError PublicError::invalid_json() {
  return make(400, "invalid_json",
              "Request body must contain valid JSON. Re-encode the payload and resend.",
              "invalid_request_error");
}

// The fault's text is placed in the client-visible message. The code is invalid_request, not
// invalid_json, because such a body can be well-formed JSON.
PublicError PublicError::wide_integer(const jsonio::Error& fault) {
  return make(400, "invalid_request",
              "Request body holds an integer outside the 64-bit range the gateway carries exactly (" +
                  fault.text() + "). Send it as a string or a floating-point number.",
              "invalid_request_error");
}

PublicError PublicError::lone_surrogate(const jsonio::Error& fault) {
  return make(400, "invalid_json",
              "Request body must contain valid JSON: it escapes half of a surrogate pair (" + fault.text() +
                  "). Escape the whole pair, or send the character itself, and resend.",
              "invalid_request_error");
}

namespace {

// One row of the table below, which must follow the order of FailureClass: throttled has value 5
// and so takes the sixth row, 429 with a delay of 5. A row left out would compile and leave zeros
// and empty text at the end. The views point at string literals, so they stay valid for the whole
// run.
struct ClassRow {
  std::uint16_t status;
  std::string_view code;
  std::string_view error_type;
  std::uint32_t retry_after;  // 0: none
};

// Indexed by FailureClass.
constexpr std::array<ClassRow, kFailureClassCount> kClassTable = {{
    {400, "invalid_request", "invalid_request_error", 0},
    {400, "unsupported_capability", "invalid_request_error", 0},
    {401, "invalid_key", "authentication_error", 0},
    {403, "model_not_granted", "permission_error", 0},
    {429, "insufficient_quota", "insufficient_quota", 3600},
    {429, "unavailable_route", "api_error", 5},
    {502, "all_routes_failed", "api_error", 0},
    {503, "deadline_exceeded", "api_error", 2},
    {502, "all_routes_failed", "api_error", 0},
    {502, "all_routes_failed", "api_error", 0},
    {502, "all_routes_failed", "api_error", 0},
    {400, "refusal", "invalid_request_error", 0},
    {400, "empty_completion", "invalid_request_error", 0},
    {502, "all_routes_failed", "api_error", 0},
    {502, "all_routes_failed", "api_error", 0},
    {499, "request_cancelled", "api_error", 0},
    {400, "content_filter", "invalid_request_error", 0},
    {502, "all_routes_failed", "api_error", 0},
    {503, "gateway_unavailable", "api_error", 2},
}};

// Returns a view into the caller's text without copying, so that text must outlive the result.
// Text made of white space alone becomes empty.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The order of the checks matters: customer_owned wins over invalid_stream, and both win over the
// class table. The two early returns carry no retry delay, param or refusal reason.
PublicError Failure::public_error() const {
  // The flag turns what the table would give into a 400. For provider_quota the table says 502
  // "all_routes_failed", but here the code is "provider_account_quota"; any other class becomes
  // "provider_credential_rejected".
  if (customer_owned) {
    return PublicError::make(
        400,
        failure_class == FailureClass::provider_quota ? "provider_account_quota"
                                                      : "provider_credential_rejected",
        safe_message, std::string(default_error_type()));
  }
  // Must come before the table lookup, where malformed_response would give the code
  // "all_routes_failed" instead.
  if (invalid_stream) return PublicError::make(502, "invalid_provider_stream", safe_message, "api_error");
  const ClassRow& row = kClassTable[static_cast<std::size_t>(failure_class)];
  PublicError e = PublicError::make(row.status, std::string(row.code), safe_message,
                                    std::string(row.error_type));
  // Zero in the row means no delay, so the field stays unset rather than telling the client to
  // wait 0 seconds.
  if (row.retry_after != 0) e.retry_after_seconds = row.retry_after;
  switch (failure_class) {
    case FailureClass::throttled:
      // The provider's delay can raise the table's 5 seconds but not lower it: 30 gives 30, while
      // 3 leaves 5.
      if (retry_after_seconds && *retry_after_seconds >= 5) e.retry_after_seconds = *retry_after_seconds;
      break;
    case FailureClass::invalid_request:
      // The detail replaces what follows the first semicolon: "Bad request; check the input" with
      // detail "unknown field" becomes "Bad request: unknown field". Without a detail the whole
      // safe_message stays.
      if (provider_detail) {
        std::string_view head = safe_message;
        if (auto semi = head.find(';'); semi != std::string_view::npos) head = head.substr(0, semi);
        e.message = std::string(trim(head)) + ": " + *provider_detail;
      }
      // Set even when there is no detail. Other classes do not pass their rejected_parameter on.
      e.param = rejected_parameter;
      break;
    case FailureClass::refusal:
      // A refusal without a recorded reason is reported as unspecified, so the field is present in
      // the body for this class.
      e.refusal_reason = refusal_reason.value_or(RefusalReason::unspecified);
      break;
    default:
      break;
  }
  return e;
}

// Status and retry delay are not part of this body, so whoever sends the response must take them
// from the struct.
boost::json::value PublicError::json_body() const {
  boost::json::object inner;
  inner["message"] = message;
  inner["type"] = error_type;
  // param is written as null when unset, whereas refusal_reason below is left out entirely.
  if (param) inner["param"] = *param;
  else inner["param"] = nullptr;
  inner["code"] = code;
  if (refusal_reason) inner["refusal_reason"] = name(*refusal_reason);
  boost::json::object body;
  body["error"] = std::move(inner);
  return body;
}

std::string error_payload(const PublicError& e) {
  boost::json::object o;
  o["status_code"] = e.status_code;
  o["code"] = e.code;
  o["message"] = e.message;
  o["error_type"] = e.error_type;
  if (e.param) o["param"] = *e.param;
  else o["param"] = nullptr;
  if (e.retry_after_seconds) o["retry_after_seconds"] = *e.retry_after_seconds;
  else o["retry_after_seconds"] = nullptr;
  // Written just when true; on reading, a missing key leaves the default of false.
  if (e.known_unbilled) o["known_unbilled"] = true;
  if (e.refusal_reason) o["refusal_reason"] = name(*e.refusal_reason);
  return jsonio::compact_json(o);
}

namespace {
// Mirrors PublicError for reading, except that error_type is optional here. That keeps a missing
// key apart from an empty string: the first gets the default type, the second stays empty.
struct PublicErrorWire {
  std::uint16_t status_code = 0;
  std::string code;
  std::string message;
  std::optional<std::string> error_type;
  std::optional<std::string> param;
  std::optional<std::uint32_t> retry_after_seconds;
  bool known_unbilled = false;
  std::optional<RefusalReason> refusal_reason;
};

// Built on first use and then shared by later calls.
const jsonio::Record<PublicErrorWire>& public_error_record() {
  static const jsonio::Record<PublicErrorWire> record(
      "PublicError",
      {
          jsonio::required("status_code", &PublicErrorWire::status_code),
          jsonio::required("code", &PublicErrorWire::code),
          jsonio::required("message", &PublicErrorWire::message),
          jsonio::custom<PublicErrorWire>("error_type", false,
                                          [](jsonio::Reader& r, PublicErrorWire& w) {
                                            w.error_type = r.read_string();
                                          }),
          jsonio::optional("param", &PublicErrorWire::param),
          jsonio::optional("retry_after_seconds", &PublicErrorWire::retry_after_seconds),
          jsonio::optional("known_unbilled", &PublicErrorWire::known_unbilled),
          jsonio::optional("refusal_reason", &PublicErrorWire::refusal_reason),
      });
  return record;
}
}  // namespace

jsonio::Result<PublicError> parse_public_error(std::string_view text) {
  auto wire = public_error_record().parse(text);
  // The reader's error is handed on unchanged, and no partly filled PublicError is returned.
  if (!wire) return common::unexpected(std::move(wire).error());
  PublicErrorWire& w = *wire;
  PublicError e;
  e.status_code = w.status_code;
  e.code = std::move(w.code);
  e.message = std::move(w.message);
  // The one field that needs a decision; the others move across as they were read.
  e.error_type = w.error_type ? std::move(*w.error_type) : std::string(default_error_type());
  e.param = std::move(w.param);
  e.retry_after_seconds = w.retry_after_seconds;
  e.known_unbilled = w.known_unbilled;
  e.refusal_reason = w.refusal_reason;
  return e;
}

}  // namespace errors
