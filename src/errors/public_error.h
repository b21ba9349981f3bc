#pragma once
// What a client sees of an error, the class table that maps failures to it,
// and its renderings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "jsonio/reader.h"

namespace errors {

std::string_view default_error_type();

struct PublicError {
  std::uint16_t status_code = 500;
  std::string code;
  std::string message;
  std::string error_type;
  std::optional<std::string> param;
  std::optional<std::uint32_t> retry_after_seconds;
  bool known_unbilled = false;
  std::optional<RefusalReason> refusal_reason;

  static PublicError make(std::uint16_t status, std::string code, std::string message,
                          std::string error_type);
  // The 500 "internal_error" every unexpected failure of a control-plane
  // call becomes.
  static PublicError internal_error();
  // The 413 "request_too_large" of a body over a route's limit.
  static PublicError request_too_large();
  // The 400 "invalid_json" of a body that is not the JSON a route takes.
  static PublicError invalid_json();
  // The 400 "invalid_request" of a body holding an integer that 64 bits
  // cannot carry (`fault`, found by jsonio::find_wide_integer): refused,
  // never passed on rounded.
  static PublicError wide_integer(const jsonio::Error& fault);
  // The 400 "invalid_json" of a body holding an escape of half a surrogate
  // pair (`fault`, found by jsonio::find_lone_surrogate): no text holds it,
  // and a host that kept it would write back what no reader here takes.
  static PublicError lone_surrogate(const jsonio::Error& fault);

  // {"error":{"message","type","param","code"[,"refusal_reason"]}}
  boost::json::value json_body() const;

  bool operator==(const PublicError&) const = default;
};

// Eight-key compact JSON of the fixture functions.
std::string error_payload(const PublicError& e);

// Reads the control plane's `public_error_json` text: one JSON value with
// only white space after it.
jsonio::Result<PublicError> parse_public_error(std::string_view text);

inline constexpr std::string_view kInternalErrorMessage =
    "The gateway request failed. Retry the request; if this persists, ask the gateway operator "
    "to inspect the server logs.";

}  // namespace errors
