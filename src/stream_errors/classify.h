#pragma once
// Classification of the errors providers declare: from an error code and
// message to a seven-way verdict, and from the verdict to the failure with its
// fixed operator advice.

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/failure.h"

namespace stream_errors {

struct StreamErrorKind {
  enum Value : std::uint8_t {
    InvalidRequest,
    Refusal,
    Throttled,
    ProviderQuota,
    ProviderAuthentication,
    ProviderNotFound,
    ProviderInternal,
  };
  Value value = ProviderInternal;
  // Meaningful for `Refusal` only.
  errors::RefusalReason refusal_reason = errors::RefusalReason::unspecified;

  static StreamErrorKind refusal(errors::RefusalReason reason) { return {Refusal, reason}; }
  bool operator==(const StreamErrorKind&) const = default;
};

// `content_policy` for Gemini's relayed block of prohibited content.
std::optional<errors::RefusalReason> relayed_gemini_refusal(std::optional<std::string_view> code,
                                                            std::optional<std::string_view> raw_message);
// Which policy a refusal names, from its code and message.
errors::RefusalReason refusal_reason(std::optional<std::string_view> code, std::optional<std::string_view> message);
// The code as the caller extracted it (possibly an HTTP status in decimal),
// the message, and the message as sent before a relayed error was unwrapped.
StreamErrorKind classify_stream_error_with_raw_message(std::optional<std::string_view> code,
                                                       std::optional<std::string_view> message,
                                                       std::optional<std::string_view> raw_message);
// The failure of a verdict; `detail` becomes its provider detail.
errors::Failure stream_failure(StreamErrorKind kind, std::optional<std::string> detail);
// Credential and quota failures of a customer's own provider connection name
// that connection; other failures are returned unchanged.
errors::Failure customer_credential_failure(errors::Failure failure, std::string_view provider_label);

}  // namespace stream_errors
