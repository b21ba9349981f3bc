#include "stream_errors/status_failure.h"

#include "stream_errors/messages.h"

namespace stream_errors {

namespace {

errors::Failure failure(errors::FailureClass c, std::string_view message, bool retryable, bool failover) {
  errors::Failure f = errors::Failure::make(c, std::string(message));
  f.retryable_same_deployment = retryable;
  f.failover_eligible = failover;
  return f;
}

}  // namespace

errors::Failure http_status_failure(std::uint16_t status) {
  using errors::FailureClass;
  switch (status) {
    case 401:
    case 403:
      return failure(FailureClass::provider_authentication, kProviderAuthenticationMessage, false, true);
    case 402:
      return failure(FailureClass::provider_quota, kProviderQuotaMessage, false, true);
    case 404:
      return failure(FailureClass::provider_not_found, kProviderNotFoundMessage, false, true);
    case 408:
      return failure(FailureClass::timeout, "provider request timed out; retry the request", true, true);
    case 429:
      return failure(FailureClass::throttled, kThrottledMessage, false, true);
    case 409:
    case 425:
      return failure(FailureClass::provider_internal, "provider reported a transient conflict; retry the request",
                     true, true);
    default:
      break;
  }
  if (status < 400) {
    return failure(FailureClass::provider_internal, "provider returned an unexpected status; retry the request",
                   false, true);
  }
  if (status < 500) return failure(FailureClass::invalid_request, kInvalidRequestMessage, false, false);
  return failure(FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true);
}

}  // namespace stream_errors
